#include "pkg/util/json/raw_object_writer.h"

namespace kelvane::json {

const util::Error kErrTooManyScopes = util::MakeError("Too many scopes");
const util::Error kErrNoScopeToRemove = util::MakeError("No scope to remove");

void RawObjectWriter::writeSeparatorIfNeeded() {
  if (scopeLevel_ < 0 || scopeLevel_ >= kMaxScopes) return;
  auto& due = requireSeparatorByScope_[static_cast<std::size_t>(scopeLevel_)];
  if (due) {
    stream_->WriteMore();
  } else {
    due = true;
  }
}

util::Error RawObjectWriter::addScope() {
  ++scopeLevel_;
  if (scopeLevel_ >= kMaxScopes) return kErrTooManyScopes;
  requireSeparatorByScope_[static_cast<std::size_t>(scopeLevel_)] = false;
  return {};
}

util::Error RawObjectWriter::removeScope() {
  if (scopeLevel_ < 0) return kErrNoScopeToRemove;
  --scopeLevel_;
  return {};
}

util::Error RawObjectWriter::StartObject() {
  writeSeparatorIfNeeded();
  stream_->WriteObjectStart();
  return addScope();
}

util::Error RawObjectWriter::FinishObject() {
  stream_->WriteObjectEnd();
  return removeScope();
}

util::Error RawObjectWriter::StartArrayField(std::string_view fieldName) {
  writeSeparatorIfNeeded();
  stream_->WriteObjectField(fieldName);
  stream_->WriteArrayStart();
  return addScope();
}

util::Error RawObjectWriter::FinishArrayField() {
  stream_->WriteArrayEnd();
  return removeScope();
}

void RawObjectWriter::AddStringField(std::string_view fieldName, std::string_view value,
                                     EmptyStringPolicy policy) {
  if (value.empty() && policy == OmitEmptyString) return;
  writeSeparatorIfNeeded();
  stream_->WriteObjectField(fieldName);
  stream_->WriteString(value);
}

void RawObjectWriter::AddInt64Field(std::string_view fieldName, int64_t value) {
  writeSeparatorIfNeeded();
  stream_->WriteObjectField(fieldName);
  stream_->WriteInt64(value);
}

void RawObjectWriter::AddStringValue(std::string_view value) {
  writeSeparatorIfNeeded();
  stream_->WriteString(value);
}

util::Error RawObjectWriter::Flush() { return stream_->Flush(); }

}  // namespace kelvane::json
