#include "transfer/handler/handler.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "transfer/format/timestamp.h"
#include "transfer/kernel/messages.h"

namespace orvenna::handler {
namespace {

std::atomic<uint64_t> dropped_records{0};

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output loses the dump, not the record
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Matedate PipeLine::Enter(Matedate m) const {
  for (const PipeLine* node = this;; node = node->Next.get()) {
    if (!node->Current) return m;
    m = node->Current(std::move(m));
    if (!node->Next) return m;
  }
}

Matedate Edit(Matedate m) {
  m.Set("source", std::string("orvennas"));
  return m;
}

std::string DumpText(const Matedate& m) {
  std::string out;
  for (const auto& [name, value] : m) {
    out.append(name);
    out.append(" : ");
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.append(*text);
    } else {
      format::AppendDumpForm(std::get<format::Timestamp>(value), &out);
    }
    out.push_back('\n');
  }
  out.append("------------\n");
  return out;
}

Matedate Dump(Matedate m) {
  WriteStdout(DumpText(m));
  return m;
}

Matedate SaveES(Matedate m) {
  std::shared_ptr<kernel::MessageQueue> queue = kernel::messages;
  if (!queue || !queue->Send(std::move(m))) {
    dropped_records.fetch_add(1, std::memory_order_relaxed);
  }
  return Matedate{};
}

uint64_t DroppedRecords() { return dropped_records.load(std::memory_order_relaxed); }

std::shared_ptr<PipeLine> NewChain() {
  auto save = std::make_shared<PipeLine>(PipeLine{nullptr, SaveES});
  auto dump = std::make_shared<PipeLine>(PipeLine{save, Dump});
  return std::make_shared<PipeLine>(PipeLine{dump, Edit});
}

}  // namespace orvenna::handler
