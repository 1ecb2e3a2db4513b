// The two formatters that turn a Kafka message into a record, and the
// keyword list of service warning lines. Formatters keep no state: the
// consumer threads of all topics call them at the same time.
#ifndef ORVENNA_RECORD_FORMATTERS_H_
#define ORVENNA_RECORD_FORMATTERS_H_

#include <array>
#include <string_view>

#include "record/record.h"

namespace orvenna::record {

// (source key, message) -> the record made in `out`, whatever it held. The
// source key is the topic's name; the record's texts are views of it and of
// the message.
using Formatter = void (*)(std::string_view source_key, std::string_view message, Record* out);

// The bracketed fields of a service warning line, in the order they are read.
inline constexpr std::array<std::string_view, 11> kServiceKeywords = {
    "errno", "logId", "uri", "refer", "cookie", "ua",
    "host", "clientIp", "optime", "request_params", "errmsg"};

// A service warning line: level, timestamp and the eleven keywords, plus
// topic and project. A line without a colon, or without "[" after its first
// colon, is kept whole in the default layout instead, so it is not lost.
void FormatServiceLine(std::string_view source_key, std::string_view message, Record* out);

// Any other line: topic and the whole message.
void FormatDefaultLine(std::string_view source_key, std::string_view message, Record* out);

// The same, made in a new record, which must not outlive the texts.
Record FormatServiceLine(std::string_view source_key, std::string_view message);
Record FormatDefaultLine(std::string_view source_key, std::string_view message);

// The text between the first "[" of `text` and the first "]" after it: what
// the bracket pattern \[(?s:(.*?))\] captures at its leftmost match. False
// when there is no such pair.
bool FirstBracketed(std::string_view text, std::string_view* group);

// The value of `keyword` in `rest`: the bracket text after the leftmost
// "keyword[" that has a "]" after it. False when there is none.
bool FindKeyword(std::string_view rest, std::string_view keyword, std::string_view* value);

}  // namespace orvenna::record

#endif  // ORVENNA_RECORD_FORMATTERS_H_
