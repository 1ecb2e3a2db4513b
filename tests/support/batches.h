// Batches in tests: batches written from records with the writer the
// consumers use, and the documents of a batch's items read back. Pure
// helpers; any thread may call them.
#ifndef ORVENNA_TESTS_SUPPORT_BATCHES_H_
#define ORVENNA_TESTS_SUPPORT_BATCHES_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sender/batch.h"

namespace orvenna::test {

// A batch of `records`, in order.
inline sender::Batch BatchOf(const std::vector<record::Record>& records, sender::ItemOptions options = {}) {
  sender::Batch batch;
  sender::BatchWriter writer(std::move(options));
  for (const record::Record& m : records) writer.Add(m, &batch);
  return batch;
}

// The document line of item `k`, without its line end.
inline std::string_view DocumentLine(const sender::Batch& batch, size_t k) {
  std::string_view item = batch.body.Item(k);
  item.remove_prefix(item.find('\n') + 1);
  item.remove_suffix(1);
  return item;
}

// The documents of the batch's items, in order.
inline std::vector<nlohmann::json> Documents(const sender::Batch& batch) {
  std::vector<nlohmann::json> documents;
  for (size_t k = 0; k < batch.size(); ++k) documents.push_back(nlohmann::json::parse(DocumentLine(batch, k)));
  return documents;
}

}  // namespace orvenna::test

#endif  // ORVENNA_TESTS_SUPPORT_BATCHES_H_
