// The document form of a record: one JSON object on one line, members in
// ascending byte order of their names, HTML-safe escaping, timestamps in
// RFC 3339. This is what the bulk sender writes for each record.
#ifndef ORVENNA_RECORD_DOCUMENT_H_
#define ORVENNA_RECORD_DOCUMENT_H_

#include <string>

#include "record/record.h"

namespace orvenna::record {

// Appends the document of `m` to `out` (no line end).
void AppendDocument(const Record& m, std::string* out);
std::string Document(const Record& m);

}  // namespace orvenna::record

#endif  // ORVENNA_RECORD_DOCUMENT_H_
