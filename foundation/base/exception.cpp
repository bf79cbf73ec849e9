/*
 * Keeps an error text in two parts, a finished string and an optional stream still being written,
 * and joins them when the message is read or copied. The static builders start from the default
 * text and write the rest into the stream; raise_error_in() and raise_errno() throw what they
 * return. Since joining happens behind const methods, even reading a message can change the
 * object.
 */
#include "foundation/base/exception.h"

#include <cerrno>
#include <cstring>

namespace tarq {

exception::exception() : text_(":") {}
exception::exception(const std::string& text) : text_(text) {}
exception::exception(const char* text) : text_(text ? text : "") {}

// A string stream cannot be copied, so the source is folded first and its complete text is taken.
exception::exception(const exception& other) : std::exception(other) {
    other.fold();
    text_ = other.text_;
}

// Text and pending stream move across unjoined, which avoids an allocation that could throw in a
// noexcept function.
exception::exception(exception&& other) noexcept
    : std::exception(other), text_(std::move(other.text_)), pending_(std::move(other.pending_)) {}

exception& exception::operator=(const exception& other) {
    if (this != &other) {
        other.fold();
        text_ = other.text_;
        // Our own pending text belongs to the old message; if kept, the next fold would append it
        // to the new one.
        pending_.reset();
    }
    return *this;
}

exception& exception::operator=(exception&& other) noexcept {
    text_ = std::move(other.text_);
    pending_ = std::move(other.pending_);
    return *this;
}

exception::~exception() = default;

// Dropping the stream keeps a second call from appending the same text again. It also ends any
// reference that stream() handed out earlier; the next stream() call starts an empty one.
void exception::fold() const {
    if (pending_) {
        text_ += pending_->str();
        pending_.reset();
    }
}

std::ostringstream& exception::stream() {
    if (!pending_) pending_ = std::make_unique<std::ostringstream>();
    return *pending_;
}

const std::string& exception::message() const {
    fold();
    return text_;
}

const char* exception::what() const noexcept {
    // A failure while folding leaves nothing sensible to report.
    try {
        // The pointer leads into text_, so it holds only until this exception is changed or
        // destroyed.
        return message().c_str();
    } catch (...) {
        std::terminate();
    }
}

exception exception::error_in(const std::string& op) {
    exception e;
    e.stream() << "Error in '" << op << "'";
    return e;
}

exception exception::error_from(const std::string& call, const std::string& called_in,
                                const std::string& detail) {
    exception e;
    auto& s = e.stream();
    s << "Error from '" << call;
    if (!called_in.empty())
        s << "' (called in '" << called_in << "'): ";
    else
        s << "': ";
    s << detail;
    return e;
}

exception exception::error_from_errno(const std::string& call, const std::string& called_in) {
    // errno is read after the caller's arguments were built. Where building them could disturb it,
    // save errno first and use the overload that takes err.
    return error_from_errno(call, called_in, errno);
}

exception exception::error_from_errno(const std::string& call, const std::string& called_in,
                                      int err) {
    return error_from(call, called_in, std::to_string(err) + ", " + errno_text(err));
}

exception exception::error_from_errno_path(const std::string& call, const std::string& called_in,
                                           const std::string& path) {
    return error_from_errno_path(call, called_in, path, errno);
}

exception exception::error_from_errno_path(const std::string& call, const std::string& called_in,
                                           const std::string& path, int err) {
    // For path "/a" and error 2 the detail reads "[/a] 2, No such file or directory".
    return error_from(call, called_in,
                      "[" + path + "] " + std::to_string(err) + ", " + errno_text(err));
}

std::string errno_text() {
    return errno_text(errno);
}

std::string errno_text(int err) {
    // The GNU strerror_r: same text as strerror, without its shared buffer.
    char buf[256];
    // This variant may return a pointer to a fixed string and leave buf untouched, so the result
    // must be read through t.
    const char* t = strerror_r(err, buf, sizeof buf);
    return t ? std::string(t) : std::string();
}

void raise_null_reference() {
    // An int is not a std::exception: only a handler for int or a catch-all, such as the one in
    // startup(), stops it.
    throw 1;
}

void raise_error_in(const char* op) {
    throw exception::error_in(op);
}

void raise_errno(const char* call, const char* called_in, int err) {
    throw exception::error_from_errno(call, called_in, err);
}

} // namespace tarq
