// The service's main routine: brings the service up in order (settings, the
// etcd client, the metrics listener, the Elasticsearch client, the sender,
// one consumer per topic the active agents name, and with [etcd] watch the
// topic watch), then waits for signals and shuts down in order. Called once,
// by main, on the main thread; it does not return.
#ifndef ORVENNA_SERVICE_RUN_H_
#define ORVENNA_SERVICE_RUN_H_

#include <string>

namespace orvenna::service {

// Runs the service with the settings file at `confPath` until a hangup,
// interrupt or terminate signal, then ends the process with status 0. A
// start-up failure ends it with a fatal stop.
[[noreturn]] void Run(const std::string& confPath);

// Installs the handlers of the six signals the service takes (hangup,
// interrupt, terminate, quit, user 1 and 2) and returns the descriptor on
// which their numbers arrive, one byte each.
int InstallSignalHandlers();

}  // namespace orvenna::service

#endif  // ORVENNA_SERVICE_RUN_H_
