/*
 * Keeps all items of a bulk request in one string beside a list of start offsets; an item ends
 * where the next starts or the text ends, so both must change together.
 */
#include "sender/bulk_body.h"

#include <utility>

namespace orvenna::sender {

void BulkBody::AddItem(std::string_view item) {
  starts_.push_back(text_.size());
  text_.append(item);
}

std::string BulkBody::Release() {
  std::string buffer = std::move(text_);
  buffer.clear();
  text_.clear();
  starts_.clear();
  return buffer;
}

void BulkBody::Adopt(std::string buffer) {
  buffer.clear();
  text_ = std::move(buffer);
  starts_.clear();
}

void BulkBody::AppendItems(const BulkBody& from, size_t first, size_t last) {
  if (first >= last) return;
  const size_t begin = from.starts_[first];
  const size_t at = text_.size();
  // Offsets are shifted to the new text: items starting at 100 and 250 in `from`, copied to the
  // end of a 40-byte text, start at 40 and 190.
  for (size_t k = first; k < last; ++k) starts_.push_back(at + (from.starts_[k] - begin));
  text_.append(from.text_, begin, from.End(last - 1) - begin);
}

void BulkBody::DropLastItem(size_t start) {
  text_.resize(start);
  starts_.pop_back();
}

void BulkBody::Clear() {
  text_.clear();
  starts_.clear();
}

std::string_view BulkBody::Item(size_t k) const {
  return std::string_view(text_).substr(starts_[k], End(k) - starts_[k]);
}

BulkBody BulkBody::Pick(const std::vector<size_t>& positions) const {
  BulkBody out;
  for (size_t k : positions) {
    if (k < starts_.size()) out.AddItem(Item(k));
  }
  return out;
}

}  // namespace orvenna::sender
