// svar2<A, B>: either nothing (index 0), an A (index 1) or a B (index 2).
// As svar2<T, tarq::exception> it carries a value or a failure.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace tarq {

template <class A, class B> class svar2 {
  public:
    uint32_t index() const { return static_cast<uint32_t>(v_.index()); }

    void set_first(A a) { v_.template emplace<1>(std::move(a)); }
    void set_second(B b) { v_.template emplace<2>(std::move(b)); }
    void reset() { v_.template emplace<0>(); }

    // Throw std::bad_variant_access when the other alternative is held.
    A& first() { return std::get<1>(v_); }
    const A& first() const { return std::get<1>(v_); }
    B& second() { return std::get<2>(v_); }
    const B& second() const { return std::get<2>(v_); }

  private:
    std::variant<std::monostate, A, B> v_;
};

} // namespace tarq
