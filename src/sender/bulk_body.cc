/*
 * Builds a request body as one growing text plus the start offset of each item, so an item's end
 * is the next start or the end of the text. Every change keeps the two in step.
 */
#include "sender/bulk_body.h"

#include <utility>

namespace orvenna::sender {

BulkBody BulkBody::OfItem(std::string item) {
  BulkBody body;
  body.text_ = std::move(item);
  body.starts_.push_back(0);
  return body;
}

void BulkBody::Add(std::string_view document) {
  starts_.push_back(text_.size());
  text_.append(kActionLine);
  text_.append(document);
  text_.push_back('\n');
}

void BulkBody::AddItem(std::string_view item) {
  starts_.push_back(text_.size());
  text_.append(item);
}

std::string BulkBody::Release() {
  std::string buffer = std::move(text_);
  // A moved-from string has unspecified content, so both strings are cleared explicitly.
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

std::string BulkBody::TakeLastItem() {
  // The body must hold at least one item.
  std::string item = text_.substr(starts_.back());
  text_.resize(starts_.back());
  starts_.pop_back();
  return item;
}

std::string_view BulkBody::Item(size_t k) const {
  size_t end = k + 1 < starts_.size() ? starts_[k + 1] : text_.size();
  return std::string_view(text_).substr(starts_[k], end - starts_[k]);
}

BulkBody BulkBody::Pick(const std::vector<size_t>& positions) const {
  BulkBody out;
  for (size_t k : positions) {
    // Positions past the last item are skipped.
    if (k < starts_.size()) out.AddItem(Item(k));
  }
  return out;
}

}  // namespace orvenna::sender
