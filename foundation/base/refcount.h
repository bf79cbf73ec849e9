// Intrusive reference counting: tarq::refc_obj_class is the root inside the
// system, tarq_abi::refc_obj_class the root of interfaces crossing the plug-in
// boundary. An object that crosses derives from both and keeps one count.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/base/exception.h"

namespace tarq {

class reference_counted {
  public:
    void add_ref() noexcept { count_.fetch_add(1, std::memory_order_seq_cst); }
    // True when this call took the count to 0.
    bool release() noexcept { return count_.fetch_sub(1, std::memory_order_seq_cst) == 1; }
    uint32_t ref_count() const noexcept { return count_.load(); }
    // Adds a reference unless the count already reached 0: an object whose
    // last release is under way must not be revived by a weak holder.
    bool add_ref_unless_zero() noexcept {
        uint32_t n = count_.load(std::memory_order_seq_cst);
        while (n != 0)
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
        return false;
    }

  protected:
    reference_counted() = default;
    reference_counted(const reference_counted&) noexcept {} // a copy is a new object
    reference_counted& operator=(const reference_counted&) noexcept { return *this; }
    ~reference_counted() = default;

  private:
    std::atomic<uint32_t> count_{0};
};

class refc_obj_class : public reference_counted {
  public:
    virtual ~refc_obj_class() = default;
    // True when the object has taken care of its own end and must not be deleted.
    virtual bool dispose() { return false; }

    // delete runs the virtual deleting destructor, which frees the whole object
    // even when this root sits at an offset inside it; GCC's heap check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    void release_last() {
        if (!dispose()) delete this;
    }
#pragma GCC diagnostic pop
    // Drops one reference; the last one ends the object.
    void drop_ref() {
        if (release()) release_last();
    }
};

// Owning holder of a T that derives (possibly virtually) from refc_obj_class.
template <class T, class Root = refc_obj_class> class refc_obj {
  public:
    refc_obj() noexcept = default;
    refc_obj(std::nullptr_t) noexcept {}
    refc_obj(T* p) noexcept : p_(p) {
        if (p_) root(p_)->add_ref();
    }
    refc_obj(const refc_obj& o) noexcept : refc_obj(o.p_) {}
    refc_obj(refc_obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    refc_obj(const refc_obj<U, Root>& o) noexcept : refc_obj(static_cast<T*>(o.raw())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    refc_obj(refc_obj<U, Root>&& o) noexcept : p_(o.detach()) {}
    ~refc_obj() { drop(p_); }

    // Adds the new reference before dropping the old, so self-assignment is safe.
    refc_obj& operator=(const refc_obj& o) {
        assign(o.p_);
        return *this;
    }
    refc_obj& operator=(refc_obj&& o) noexcept {
        if (this != &o) drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
        return *this;
    }
    refc_obj& operator=(T* p) {
        assign(p);
        return *this;
    }

    void reset() { drop(std::exchange(p_, nullptr)); }

    // Throws ":Error in 'get'" when empty.
    T* get() const {
        if (!p_) raise_error_in("get");
        return p_;
    }
    refc_obj checked_copy() const { return refc_obj(get()); }

    T* raw() const noexcept { return p_; }
    // Gives up ownership without dropping the reference.
    T* detach() noexcept { return std::exchange(p_, nullptr); }

    // Checked access: an empty holder raises the null-reference error.
    T* operator->() const {
        if (!p_) raise_null_reference();
        return p_;
    }
    T& operator*() const { return *operator->(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const refc_obj& a, const refc_obj& b) noexcept { return a.p_ == b.p_; }

  private:
    static Root* root(T* p) noexcept { return static_cast<Root*>(p); }
    void assign(T* p) {
        if (p) root(p)->add_ref();
        drop(std::exchange(p_, p));
    }
    static void drop(T* p) {
        if (p) root(p)->drop_ref();
    }

    T* p_ = nullptr;
};

template <class T, class... A> refc_obj<T> make_refc(A&&... args) {
    return refc_obj<T>(new T(std::forward<A>(args)...));
}

} // namespace tarq

namespace tarq_abi {

// Root of every interface crossing the plug-in boundary: slot 0 add_ref, slot 1 release.
class refc_obj_class {
  public:
    virtual void add_ref() = 0;
    virtual void release() = 0;

  protected:
    ~refc_obj_class() = default;
};

// Holder of an object with the ABI root; each implementation keeps its own count.
template <class T> class ref {
  public:
    struct checked_t {};
    static constexpr checked_t checked{};

    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    // Adopts an existing reference (no add_ref).
    static ref adopt(T* p) noexcept {
        ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference; a null pointer raises the null-reference error.
    ref(checked_t, T* p) {
        if (!p) tarq::raise_null_reference();
        p_ = p;
        p_->add_ref();
    }
    explicit ref(T* p) : p_(p) {
        if (p_) p_->add_ref();
    }
    ref(const ref& o) : ref(o.p_) {}
    ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // A release that throws from a destructor ends the process.
    ~ref() noexcept {
        if (p_) p_->release();
    }

    ref& operator=(const ref& o) {
        assign(o.p_);
        return *this;
    }
    ref& operator=(ref&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            if (old) old->release();
        }
        return *this;
    }
    void assign(T* p) {
        if (p) p->add_ref();
        T* old = std::exchange(p_, p);
        if (old) old->release();
    }
    void reset() {
        T* old = std::exchange(p_, nullptr);
        if (old) old->release();
    }

    T* get() const noexcept { return p_; }
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    T* operator->() const {
        if (!p_) tarq::raise_null_reference();
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

} // namespace tarq_abi
