// Decoding of one agent's collector list, event by event with nlohmann's SAX
// parser, so that keys are seen in their written order and a wrong element or
// field spoils only itself.
#include <nlohmann/json.hpp>

#include "agents/topics.h"

namespace orvenna::agents {
namespace {

using json = nlohmann::json;

// True when `key` equals the lower-case ASCII `name` without regard to case,
// including the two non-ASCII letters that fold to ASCII: U+017F (s) and
// U+212A (k).
bool EqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if ((c | 0x20) != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

class Decoder : public nlohmann::json_sax<json> {
 public:
  Decoded Take() { return std::move(result_); }

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }

  bool string(string_t& value) override {
    if (skip_ == 0 && depth_ == 2 && field_ != nullptr) {
      *field_ = value;
      return true;
    }
    return Scalar("string");
  }

  bool start_object(std::size_t) override { return Open("object"); }
  bool start_array(std::size_t) override { return Open("array"); }

  bool key(string_t& key) override {
    if (skip_ == 0 && depth_ == 2) field_ = FieldFor(key);
    return true;
  }

  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string text = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag.
    if (!text.empty() && text[0] == '[') {
      size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    result_.list.reset();
    result_.error = std::move(text);
    return false;
  }

 private:
  std::string* FieldFor(std::string_view key) {
    Collector& c = result_.list->back();
    if (key == "style") return &c.Style;
    if (key == "path") return &c.Path;
    if (key == "topic") return &c.Topic;
    if (EqualFold(key, "style")) return &c.Style;
    if (EqualFold(key, "path")) return &c.Path;
    if (EqualFold(key, "topic")) return &c.Topic;
    return nullptr;
  }

  void Fail(std::string text) {
    if (result_.error.empty()) result_.error = "json: cannot unmarshal " + std::move(text);
  }

  // A scalar where the list, an element or a field is expected; `kind` is
  // nullptr for null, which leaves its target as it is.
  bool Scalar(const char* kind) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      if (kind != nullptr) Fail(std::string(kind) + " into []Collector");
    } else if (depth_ == 1) {
      result_.list->emplace_back();
      if (kind != nullptr) Fail(std::string(kind) + " into Collector");
    } else if (field_ != nullptr && kind != nullptr) {
      Fail(std::string(kind) + " into Collector." + FieldName() + " of type string");
    }
    return true;
  }

  bool Open(const char* kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    bool is_array = std::string_view(kind) == "array";
    if (depth_ == 0 && is_array) {
      result_.list.emplace();
      depth_ = 1;
    } else if (depth_ == 1 && !is_array) {
      result_.list->emplace_back();
      field_ = nullptr;
      depth_ = 2;
    } else {
      Scalar(kind);  // the wrong kind of value: reported, then passed over
      skip_ = 1;
    }
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  std::string FieldName() const {
    const Collector& c = result_.list->back();
    if (field_ == &c.Style) return "style";
    if (field_ == &c.Path) return "path";
    return "topic";
  }

  Decoded result_;
  int depth_ = 0;      // 0 top level, 1 inside the list, 2 inside an element
  int skip_ = 0;       // open containers being passed over
  std::string* field_ = nullptr;  // the field the current key names, if any
};

}  // namespace

Decoded DecodeVendrikConfig(std::string_view config) {
  Decoder decoder;
  json::sax_parse(config.begin(), config.end(), &decoder);
  return decoder.Take();
}

}  // namespace orvenna::agents
