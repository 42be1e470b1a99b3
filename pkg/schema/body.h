// A non-owning view of any generated message as an envelope body: its full
// name, its protobuf and JSON encoders, and the size of its protobuf form
// (found without encoding it).
//
//   schema::BodyView b = schema::View(proc);   // proc: a generated record
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::schema {

struct BodyView {
  std::string_view full_name;  // empty for an absent body
  const void* msg = nullptr;
  std::string (*marshal)(const void*) = nullptr;
  std::string (*json)(const void*) = nullptr;
  size_t (*size)(const void*) = nullptr;
  explicit operator bool() const { return msg != nullptr; }
};

template <class T>
BodyView View(const T& m) {
  BodyView v{T::kFullName, &m, [](const void* p) { return static_cast<const T*>(p)->Marshal(); },
             [](const void* p) { return static_cast<const T*>(p)->Json(); }};
  if constexpr (requires { m.Size(); }) {
    v.size = [](const void* p) -> size_t { return static_cast<const T*>(p)->Size(); };
  }
  return v;
}

// An absent body of type T (its type is known, the record is not there).
template <class T>
BodyView View(const T* m) {
  if (m == nullptr) return BodyView{};
  return View(*m);
}

// An owned message of any generated type, shared read-only once made: what
// the orchestrator check hands its sender and the serializer encodes.
//
//   schema::MessageBody b(std::move(deployments));   // a CollectorDeployment
//   auto bytes = b.view().marshal(b.view().msg);
//   if (const auto* d = b.As<CollectorDeployment>()) ...
class MessageBody {
 public:
  MessageBody() = default;
  template <class T>
  explicit MessageBody(T m) {
    auto held = std::make_shared<const T>(std::move(m));
    view_ = View(*held);
    hold_ = std::move(held);
  }
  const BodyView& view() const { return view_; }
  explicit operator bool() const { return static_cast<bool>(view_); }
  // The message when it is a T, else null.
  template <class T>
  const T* As() const {
    return view_.full_name == T::kFullName ? static_cast<const T*>(view_.msg) : nullptr;
  }

 private:
  std::shared_ptr<const void> hold_;
  BodyView view_;
};

}  // namespace kelvane::schema
