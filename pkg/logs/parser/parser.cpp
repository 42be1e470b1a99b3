/*
 * Cuts one log line into content, status, timestamp and partial flag, for plain text, Docker JSON
 * files, CRI lines, Docker's framed stream and UTF-16 text. The factories at the end hand out the
 * parsers as shared const objects; those without settings are single static instances. A Parse
 * call works on its own locals and result, so calls need no order and no lock. Lines that fail a
 * format check go through Unchanged, while some stream lines give an empty result without an
 * error.
 */
#include "pkg/logs/parser/parser.h"

#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <cctype>

#include "pkg/util/strfmt.h"

namespace kelvane::logs::parser {
namespace {

constexpr std::string_view kInfo = "info";
constexpr std::string_view kError = "error";

// The common fallback for format errors: the whole line becomes the content and the timestamp
// stays empty, so the text still reaches the caller next to the error.
ParseResult Unchanged(std::string_view line, util::Error err) {
  ParseResult r;
  r.content.assign(line);
  r.status = kInfo;
  r.error = std::move(err);
  return r;
}

class NoopParser final : public Parser {
 public:
  ParseResult Parse(std::string_view line) const override {
    // Status stays empty here, not "info": plain text says nothing about its level.
    ParseResult r;
    r.content.assign(line);
    return r;
  }
  bool SupportsPartialLine() const override { return false; }
};

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

class DockerFileParser final : public Parser {
 public:
  ParseResult Parse(std::string_view line) const override {
    std::string log, stream, time;
    try {
      auto doc = nlohmann::json::parse(line.begin(), line.end());
      if (!doc.is_object())
        throw std::runtime_error("cannot unmarshal " + std::string(doc.type_name()) + " into a log line");
      // Keys are matched without regard to case, so the object is walked instead of looked up by
      // name. If two keys differ only in case, the one visited later wins.
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        std::string* field = nullptr;
        if (EqualFold(it.key(), "log"))
          field = &log;
        else if (EqualFold(it.key(), "stream"))
          field = &stream;
        else if (EqualFold(it.key(), "time"))
          field = &time;
        // Unknown keys are ignored whatever their type, and null counts as absent.
        if (field == nullptr || it.value().is_null()) continue;
        // The throw lands in the catch below, so one field of a wrong type makes the whole line
        // come back unchanged with an error.
        if (!it.value().is_string())
          throw std::runtime_error("cannot unmarshal " + std::string(it.value().type_name()) + " into field " +
                                   it.key() + " of type string");
        *field = it.value().get<std::string>();
      }
    } catch (const std::exception& e) {
      return Unchanged(line, util::Errorf("cannot parse docker message, invalid JSON: %v", std::string(e.what())));
    }
    ParseResult r;
    // Unlike the keys, the value is compared exactly: "STDERR" or a missing stream leaves the
    // status empty.
    if (stream == "stderr")
      r.status = kError;
    else if (stream == "stdout")
      r.status = kInfo;
    // The final newline tells whether the entry is whole: "a\n" gives "a" and is complete, "a"
    // gives "a" and is partial. An empty log is complete, as there is nothing to join.
    if (!log.empty() && log.back() == '\n') {
      log.pop_back();
    } else if (!log.empty()) {
      r.partial = true;
    }
    r.content = std::move(log);
    r.timestamp = std::move(time);
    return r;
  }
  bool SupportsPartialLine() const override { return true; }
};

class KubernetesParser final : public Parser {
 public:
  ParseResult Parse(std::string_view line) const override {
    std::string_view fields[4];
    size_t n = 0;
    std::string_view rest = line;
    // Only the first three spaces separate fields, so later ones stay in the content. "T stdout F"
    // has two: the loop stops at n = 2, the rest "F" becomes the third field, and the content is
    // empty. "T stdout" ends with n = 2 and is an error.
    while (n < 3) {
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) break;
      fields[n++] = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    }
    fields[n++] = rest;
    if (n < 3) return Unchanged(line, util::Error("cannot parse the log line"));
    ParseResult r;
    if (n == 4) r.content.assign(fields[3]);
    r.status = fields[1] == "stderr" ? kError : kInfo;
    r.timestamp.assign(fields[0]);
    // Only the exact flag "P" marks a part; other text in this field counts as a complete line.
    r.partial = fields[2] == "P";
    return r;
  }
  bool SupportsPartialLine() const override { return true; }
};

constexpr size_t kDockerHeaderLen = 8;
constexpr size_t kDockerBufferSize = 16384;

// Length of a frame's header, timestamp and the space after it, or 0 if there is no such space.
// The search starts behind the header because a header byte may itself equal a space. A header
// followed by "T hello" has its space at 9 and gives 10.
size_t MetadataLen(std::string_view text) {
  if (text.size() < kDockerHeaderLen) return 0;
  size_t sp = text.find(' ', kDockerHeaderLen);
  return sp == std::string_view::npos ? 0 : sp + 1;
}

// Keeps the first frame's header and timestamp and drops those of the
// frames after it.
std::string RemovePartialMetadata(std::string_view line) {
  std::string out;
  size_t m = MetadataLen(line);
  size_t part = std::min(line.size(), m + kDockerBufferSize);
  // Zero for the first frame, so its header and timestamp are copied; from the second frame on,
  // skip is that frame's metadata length.
  size_t skip = 0;
  while (part > 0 && m > 0) {
    out.append(line.substr(skip, part - skip));
    line.remove_prefix(part);
    m = MetadataLen(line);
    // A frame is taken to hold up to 16384 content bytes behind its metadata. With 10 bytes of
    // metadata a full frame is 16394 bytes, and the next one starts right there. The last frame
    // may be shorter, hence the min.
    part = std::min(line.size(), m + kDockerBufferSize);
    skip = m;
  }
  return out;
}

class DockerStreamParser final : public Parser {
 public:
  explicit DockerStreamParser(std::string id) : containerID_(std::move(id)) {}
  ParseResult Parse(std::string_view line) const override {
    if (line.size() < kDockerHeaderLen) {
      return Unchanged(
          line, util::Errorf("cannot parse docker message for container %v: expected a 8 bytes header", containerID_));
    }
    std::string_view status = kInfo;
    std::string joined;
    // A first byte of 1 or 2 means a framed line, 2 being stderr. Anything else is read as
    // unframed terminal output: no header is removed and the status is "info".
    if (line[0] == 1 || line[0] == 2) {
      if (line[0] == 2) status = kError;
      if (line.size() > kDockerBufferSize) {
        joined = RemovePartialMetadata(line);
        // From here line points into joined, which is declared outside this block so that it
        // outlives the view.
        line = joined;
      }
      if (line.size() < kDockerHeaderLen) return {};
      line.remove_prefix(kDockerHeaderLen);
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    std::string_view content = line.substr(sp + 1);
    // These are the two- and four-character texts with real backslashes, not control bytes. Such a
    // line counts as blank and gives an empty result.
    if (content == "\\n" || content == "\\r" || content == "\\r\\n") return {};
    ParseResult r;
    r.content.assign(content);
    r.status = status;
    r.timestamp.assign(line.substr(0, sp));
    return r;
  }
  ParseResult ParseOwned(std::string&& line) const override {
    // A line of several frames is joined by Parse; the rest is cut in place.
    if (line.size() < kDockerHeaderLen || line.size() > kDockerBufferSize) return Parse(line);
    std::string_view view = line;
    std::string_view status = kInfo;
    size_t head = 0;
    if (line[0] == 1 || line[0] == 2) {
      if (line[0] == 2) status = kError;
      head = kDockerHeaderLen;
    }
    // Positions count from the start of the uncut line. For a stdout header and "T hello", head is
    // 8 and sp is 9: the timestamp is the one byte at 8, and erasing 10 bytes leaves "hello".
    size_t sp = view.find(' ', head);
    if (sp == std::string_view::npos) return {};
    std::string_view content = view.substr(sp + 1);
    if (content == "\\n" || content == "\\r" || content == "\\r\\n") return {};
    ParseResult r;
    r.status = status;
    r.timestamp.assign(view.substr(head, sp - head));
    // The timestamp has to be copied before this: erase shifts the buffer that view and content
    // point into. Moving the string afterwards keeps its allocation.
    line.erase(0, sp + 1);
    r.content = std::move(line);
    return r;
  }
  bool SupportsPartialLine() const override { return false; }

 private:
  std::string containerID_;
};

class EncodedTextParser final : public Parser {
 public:
  explicit EncodedTextParser(ByteOrder order) : order_(order) {}
  ParseResult Parse(std::string_view line) const override {
    // A local copy, since a mark applies to this line only and the shared parser must not change.
    ByteOrder order = order_;
    if (line.size() >= 2) {
      auto b0 = static_cast<unsigned char>(line[0]), b1 = static_cast<unsigned char>(line[1]);
      if (b0 == 0xFF && b1 == 0xFE) {
        order = ByteOrder::LittleEndian;
        line.remove_prefix(2);
      } else if (b0 == 0xFE && b1 == 0xFF) {
        order = ByteOrder::BigEndian;
        line.remove_prefix(2);
      }
    }
    ParseResult r;
    UTF16ToUTF8(line, order, r.content);
    return r;
  }
  bool SupportsPartialLine() const override { return false; }

 private:
  ByteOrder order_;
};

// Writes one code point in one to four bytes: 0xE9 becomes C3 A9. Surrogates are not checked here;
// the caller replaces them first.
void AppendUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void UTF16ToUTF8(std::string_view in, ByteOrder order, std::string& out) {
  constexpr uint32_t kReplacement = 0xFFFD;
  // A starting size, not a limit: a two-byte unit can become three bytes of UTF-8.
  out.reserve(out.size() + in.size());
  auto unit = [&](size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    return order == ByteOrder::LittleEndian ? (uint32_t{b} << 8 | a) : (uint32_t{a} << 8 | b);
  };
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 < in.size()) {
        uint32_t low = unit(i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // The low half is then skipped by the extra step of i.
          AppendUTF8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
          i += 2;
          continue;
        }
      }
      // Only the high half is replaced; the unit after it is read again on its own, so a valid
      // character there is kept.
      AppendUTF8(kReplacement, out);
    } else if (u >= 0xDC00 && u < 0xE000) {
      AppendUTF8(kReplacement, out);
    } else {
      AppendUTF8(u, out);
    }
  }
  if (i < in.size()) AppendUTF8(kReplacement, out);
}

std::shared_ptr<const Parser> Noop() {
  static const auto p = std::make_shared<NoopParser>();
  return p;
}
std::shared_ptr<const Parser> DockerFileFormat() {
  static const auto p = std::make_shared<DockerFileParser>();
  return p;
}
std::shared_ptr<const Parser> KubernetesFormat() {
  static const auto p = std::make_shared<KubernetesParser>();
  return p;
}
// One object per container, because the id goes into the error text.
std::shared_ptr<const Parser> NewDockerStreamFormat(std::string containerID) {
  return std::make_shared<DockerStreamParser>(std::move(containerID));
}
std::shared_ptr<const Parser> NewEncodedText(ByteOrder order) { return std::make_shared<EncodedTextParser>(order); }

}  // namespace kelvane::logs::parser
