// Timestamps of service warning lines: parsing the line's layout in the
// process's local zone, and writing a timestamp in RFC 3339 form (documents)
// and in the dump form (standard output). Safe from any thread.
#ifndef ORVENNA_RECORD_TIMESTAMP_H_
#define ORVENNA_RECORD_TIMESTAMP_H_

#include <string>
#include <string_view>

#include "record/record.h"

namespace orvenna::record {

// Parses ":  YY-MM-DD H:MM:SS[.fraction]  " (blanks are runs of 0x20) in the
// local zone. A text that does not match, or names a date or time out of
// range, gives the zero timestamp.
Timestamp ParseWfTime(std::string_view text);

// Re-reads the local zone (TZ) after it changed; lines parsed before that
// keep the zone they were read in.
void ReloadLocalZoneForTesting();

// 2021-03-15T10:20:30.25+01:00, or ...Z for a zero offset.
void AppendRfc3339(const Timestamp& t, std::string* out);

// 2021-03-15 10:20:30.25 +0100 CET
void AppendDumpForm(const Timestamp& t, std::string* out);

}  // namespace orvenna::record

#endif  // ORVENNA_RECORD_TIMESTAMP_H_
