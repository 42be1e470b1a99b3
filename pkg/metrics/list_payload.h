// The payload of a list that the serializer streams as JSON, item by item,
// and the check command prints as a table: the series (series_payload.h)
// and the service checks (service_check_payload.h). One class template
// declares it for both; what differs is the list type's ListFormat, which
// that type's .cpp defines and where the class is instantiated (callers
// see only the declarations).
//
//   using SeriesMarshaler = ListMarshaler<Series>;   // series_payload.h
//   SeriesMarshaler m(std::move(series));
//   auto bodies = builder.Build(m);                  // streamed JSON
//   Table t = m.MarshalStrings();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/util/error.h"

namespace kelvane::metrics {

// A console table: header and rows.
using Table = std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>;

// How one list type is written, specialized in its .cpp:
//   WriteHeader(stream), WriteFooter(stream)  what surrounds the streamed items
//   Describe(item), Write(item, stream)       one item, for errors and streamed
//   Ahead(list, i)                            asks ahead for what the items after i
//                                             will read, before item i is written
//   MarshalJSON(list), MarshalSplitCompress(list, ctx), MarshalStrings(list)
//   Split(list, times)                        the pieces of SplitPayload
template <class List>
struct ListFormat;

template <class List>
class ListMarshaler final : public marshaler::StreamJSONMarshaler {
 public:
  explicit ListMarshaler(List items) : items_(std::move(items)) {}

  std::string DescribeItem(int i) const override;
  int Len() const override { return static_cast<int>(items_.size()); }
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const override;
  [[nodiscard]] std::expected<marshaler::Payloads, util::Error> MarshalSplitCompress(
      marshaler::BufferContext& ctx) const override;
  [[nodiscard]] std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> SplitPayload(
      int times) const override;
  util::Error WriteFooter(marshaler::JsonStream& stream) override;
  util::Error WriteHeader(marshaler::JsonStream& stream) override;
  util::Error WriteItem(marshaler::JsonStream& stream, int i) override;

  // The console table of the check command.
  Table MarshalStrings() const;

  const List& items() const { return items_; }
  // The list, moved out (as the writing left its items).
  List TakeItems() { return std::move(items_); }

  // For an owner that streams the list once and then drops it: from now on
  // WriteItem(i) frees every item before i (a streaming build writes items
  // in order and writes only the current one again), while what they held
  // is still in the cache from being written. The list must not be read
  // otherwise afterwards.
  void ReleaseItemsOnceWritten() { releaseWritten_ = true; }

 private:
  List items_;
  bool releaseWritten_ = false;
  size_t released_ = 0;
};

// The members check the index, flush the stream and wrap the pieces; the
// rest is the list type's format. They are instantiated only where that
// format is defined: each list type's header declares its instantiation
// `extern template`.

template <class List>
std::string ListMarshaler<List>::DescribeItem(int i) const {
  if (i < 0 || i >= Len()) return "out of range";
  return ListFormat<List>::Describe(items_[i]);
}

template <class List>
std::expected<std::string, util::Error> ListMarshaler<List>::MarshalJSON() const {
  return ListFormat<List>::MarshalJSON(items_);
}

template <class List>
std::expected<marshaler::Payloads, util::Error> ListMarshaler<List>::MarshalSplitCompress(
    marshaler::BufferContext& ctx) const {
  return ListFormat<List>::MarshalSplitCompress(items_, ctx);
}

template <class List>
std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error>
ListMarshaler<List>::SplitPayload(int times) const {
  std::expected<std::vector<List>, util::Error> pieces = ListFormat<List>::Split(items_, times);
  if (!pieces) return std::unexpected(pieces.error());
  std::vector<std::unique_ptr<marshaler::AbstractMarshaler>> out;
  for (List& piece : *pieces) out.push_back(std::make_unique<ListMarshaler>(std::move(piece)));
  return out;
}

template <class List>
util::Error ListMarshaler<List>::WriteHeader(marshaler::JsonStream& stream) {
  ListFormat<List>::WriteHeader(stream);
  return stream.Flush();
}

template <class List>
util::Error ListMarshaler<List>::WriteFooter(marshaler::JsonStream& stream) {
  ListFormat<List>::WriteFooter(stream);
  return stream.Flush();
}

template <class List>
util::Error ListMarshaler<List>::WriteItem(marshaler::JsonStream& stream, int i) {
  if (i < 0 || i >= Len()) return util::Error("out of range");
  if (releaseWritten_) {
    for (; released_ < static_cast<size_t>(i); ++released_) items_[released_] = {};
  }
  ListFormat<List>::Ahead(items_, static_cast<size_t>(i));
  ListFormat<List>::Write(items_[i], stream);
  return stream.Flush();
}

template <class List>
Table ListMarshaler<List>::MarshalStrings() const {
  return ListFormat<List>::MarshalStrings(items_);
}

}  // namespace kelvane::metrics
