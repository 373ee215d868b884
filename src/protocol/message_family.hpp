// What the relay-to-node families have in common: exactly one variant, held by value.
#pragma once

#include <variant>

namespace node_lib::protocol {

template <class V>
struct MessageFamily {
  using Variant = V;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

}  // namespace node_lib::protocol
