// A non-owning view of any generated message as an envelope body: its full
// name and its protobuf and JSON encoders.
//
//   schema::BodyView b = schema::View(proc);   // proc: a generated record
#pragma once

#include <string>
#include <string_view>

namespace kelvane::schema {

struct BodyView {
  std::string_view full_name;  // empty for an absent body
  const void* msg = nullptr;
  std::string (*marshal)(const void*) = nullptr;
  std::string (*json)(const void*) = nullptr;
  explicit operator bool() const { return msg != nullptr; }
};

template <class T>
BodyView View(const T& m) {
  return BodyView{T::kFullName, &m, [](const void* p) { return static_cast<const T*>(p)->Marshal(); },
                  [](const void* p) { return static_cast<const T*>(p)->Json(); }};
}

// An absent body of type T (its type is known, the record is not there).
template <class T>
BodyView View(const T* m) {
  if (m == nullptr) return BodyView{};
  return View(*m);
}

}  // namespace kelvane::schema
