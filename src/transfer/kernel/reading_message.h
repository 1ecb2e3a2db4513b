// ReadingMessage: the read loop of one topic's consumer. It runs in a thread
// of its own, started by the manager; it alone reads from and closes the
// consumer's reader, and it shares only `done` with the threads that ask it
// to stop.
#ifndef ORVENNA_TRANSFER_KERNEL_READING_MESSAGE_H_
#define ORVENNA_TRANSFER_KERNEL_READING_MESSAGE_H_

#include <chrono>
#include <functional>
#include <memory>

#include "platform/sync.h"
#include "transfer/customer/customer.h"

namespace orvenna::kernel {

// How long a read waits before the loop looks for a stop request again, so
// that a stop ends a loop whose topic is idle at once.
inline constexpr std::chrono::milliseconds kStopCheckPeriod{100};

// Logs "Start Customer Group[<group id>] success!", then reads messages and
// runs each through the formatter and the chain until a stop request
// arrives on `c->done` (a message already read is handed on first). A
// failed read logs one line with the topic and the error and stops the loop
// through c->Exit(). Once it has stopped handing records on it calls
// `stopped_reading`; a reader of the at-least-once mode then stays open
// until its records are done or `c->released`. At the end it logs
// "Close customer of Topic : <topic>", closes the reader and then `done`
// (c->CloseDone()), which also ends every stop request still waiting.
// `ctx` must outlive the call.
void ReadingMessage(const platform::Context& ctx, std::shared_ptr<customer::Customer> c,
                    const std::function<void()>& stopped_reading = {});

}  // namespace orvenna::kernel

#endif  // ORVENNA_TRANSFER_KERNEL_READING_MESSAGE_H_
