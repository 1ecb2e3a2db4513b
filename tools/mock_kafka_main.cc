// orvenna-mock-kafka: a Kafka cluster on loopback for the quick start and the
// end-to-end tests (librdkafka's mock cluster, spoken to as a real one).
//
//   orvenna-mock-kafka --brokers N --topic NAME[:PARTITIONS] ...
//                      [--produce-file TOPIC=FILE ...] [--bootstrap-file PATH]
//
// Creates the topics, produces every line of each file as one message, then
// prints the bootstrap servers on standard output (and writes them to PATH,
// whose appearance tells that the cluster is ready) and runs until SIGINT or
// SIGTERM. Exit status 0 after a signal, 2 after a usage error or failure.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/kafka_mock.h"

namespace {

struct TopicSpec {
  std::string name;
  int partitions = 1;
};

struct ProduceSpec {
  std::string topic;
  std::string file;
};

struct Options {
  int brokers = 1;
  std::vector<TopicSpec> topics;
  std::vector<ProduceSpec> produce;
  std::string bootstrap_file;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "orvenna-mock-kafka: " << problem << "\n"
            << "usage: orvenna-mock-kafka --brokers N --topic NAME[:PARTITIONS] ...\n"
            << "       [--produce-file TOPIC=FILE ...] [--bootstrap-file PATH]\n";
  std::exit(2);
}

int PositiveNumber(const std::string& text, const std::string& what) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1 || n > 1000) Usage("bad " + what + ": " + text);
  return static_cast<int>(n);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value of " + flag);
    std::string value = argv[++i];
    if (flag == "--brokers") {
      options.brokers = PositiveNumber(value, "broker count");
    } else if (flag == "--topic") {
      TopicSpec topic;
      size_t colon = value.rfind(':');
      topic.name = value.substr(0, colon);
      if (colon != std::string::npos) {
        topic.partitions = PositiveNumber(value.substr(colon + 1), "partition count");
      }
      if (topic.name.empty()) Usage("empty topic name");
      options.topics.push_back(topic);
    } else if (flag == "--produce-file") {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) Usage("expected TOPIC=FILE: " + value);
      options.produce.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (flag == "--bootstrap-file") {
      options.bootstrap_file = value;
    } else {
      Usage("unknown option " + flag);
    }
  }
  return options;
}

bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

// Written under a temporary name and renamed, so a reader of PATH never
// sees half of it.
bool WriteBootstrapFile(const std::string& path, const std::string& servers) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << servers << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);

  // Blocked before the cluster's threads start, so they inherit the mask
  // and the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  orvenna::test::KafkaMock kafka(options.brokers);
  for (const TopicSpec& topic : options.topics) {
    std::string error = kafka.CreateTopic(topic.name, topic.partitions);
    if (!error.empty()) {
      std::cerr << "orvenna-mock-kafka: topic " << topic.name << ": " << error << "\n";
      return 2;
    }
  }
  for (const ProduceSpec& produce : options.produce) {
    std::vector<std::string> lines;
    if (!ReadLines(produce.file, &lines)) {
      std::cerr << "orvenna-mock-kafka: cannot read " << produce.file << "\n";
      return 2;
    }
    std::string error = kafka.Produce(produce.topic, lines);
    if (!error.empty()) {
      std::cerr << "orvenna-mock-kafka: producing " << produce.file << ": " << error << "\n";
      return 2;
    }
  }

  std::cout << kafka.BootstrapServers() << std::endl;
  if (!options.bootstrap_file.empty() &&
      !WriteBootstrapFile(options.bootstrap_file, kafka.BootstrapServers())) {
    std::cerr << "orvenna-mock-kafka: cannot write " << options.bootstrap_file << "\n";
    return 2;
  }

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
