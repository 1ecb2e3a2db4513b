// BulkBody: the body of one bulk request, for each record an action line and
// the record's document, each ended by a line feed, with where each item
// starts so that items can be picked out or split off. Owned by one thread.
#ifndef ORVENNA_SENDER_BULK_BODY_H_
#define ORVENNA_SENDER_BULK_BODY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvenna::sender {

class BulkBody {
 public:
  BulkBody() = default;

  // Room for `bytes` of body, so that a growing body is never copied.
  void Reserve(size_t bytes) { text_.reserve(bytes); }
  // Appends an item made elsewhere: its action line and document line.
  void AddItem(std::string_view item);
  // Appends items [first, last) of `from`, in one copy.
  void AppendItems(const BulkBody& from, size_t first, size_t last);
  // Starts an item that the caller writes in place: its action line and
  // document line, appended to the returned text. The item ends where the
  // text ends when the next begins.
  std::string* BeginItem() {
    starts_.push_back(text_.size());
    return &text_;
  }
  // Gives up the body's text buffer, emptied but with its room, for a later
  // body to write into (Adopt): a request's worth of fresh pages costs more
  // than the documents written into them.
  std::string Release();
  // Starts an empty body in `buffer`, whatever it held.
  void Adopt(std::string buffer);
  // Takes back the item begun last, whose text started at `start`.
  void DropLastItem(size_t start);
  // Empties the body, keeping its room.
  void Clear();
  // A new body holding the actions at `positions` (ascending, from 0).
  BulkBody Pick(const std::vector<size_t>& positions) const;

  const std::string& text() const { return text_; }
  size_t items() const { return starts_.size(); }
  size_t bytes() const { return text_.size(); }
  bool empty() const { return starts_.empty(); }
  // The action line and document of item `k` (both lines), and its size.
  std::string_view Item(size_t k) const;
  size_t ItemBytes(size_t k) const { return End(k) - starts_[k]; }

 private:
  size_t End(size_t k) const { return k + 1 < starts_.size() ? starts_[k + 1] : text_.size(); }

  std::string text_;
  std::vector<size_t> starts_;  // where each item's action line starts
};

}  // namespace orvenna::sender

#endif  // ORVENNA_SENDER_BULK_BODY_H_
