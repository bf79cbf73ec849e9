/*
 * Loads libsystemd at run time and uses it to ask logind about sessions and to listen for property
 * changes. The function table has to be filled before a connection is opened, which is the order
 * shared() follows. Queries then go out on the call connection: each takes the call mutex, copies
 * what it needs out of the reply and releases the reply before unlocking, and failures become
 * site_error exceptions. Signals travel on a second connection, which is opened first, then given
 * its match, then driven by the event loop. The sessions remembered between signals sit under a
 * separate mutex, so reading them does not wait for a D-Bus call.
 */
#include "daemon/logind/sdbus_helper.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/site_error.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/process/auto_lib.h"
#include "foundation/process/system_info.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx sdbus_log("sdbus");
const tarq::log_ctx loop_log("sdbus event_loop");
const tarq::log_ctx session_info_log("session_info");
const tarq::log_ctx console_log("sdbus_console");

constexpr const char* find_libsystemd = "/sbin/ldconfig -p | grep -i libsystemd.so";
constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";
constexpr const char* seat_interface = "org.freedesktop.login1.Seat";
constexpr const char* seat0_path = "/org/freedesktop/login1/seat/seat0";

// Each place that throws has its own number, which tells apart failures with the same text:
// "cannot get session" is 527 when the call failed and 534 when its reply could not be read.
constexpr int site_no_libsystemd = 308;
constexpr int site_no_handle = 312;
constexpr int site_missing_symbols = 321;
constexpr int site_no_system_bus = 343;
constexpr int site_unreadable_message = 388;
constexpr int site_unreadable_seat = 417;
constexpr int site_get_session_call = 527;
constexpr int site_get_session_reply = 534;
constexpr int site_property_call = 559;
constexpr int site_property_reply = 566;
constexpr int site_unreadable_ref_property = 597;

// The message is null when no error text was filled in, and building a std::string from null is
// undefined.
std::string error_text(const sd_bus_error& error) {
    return error.message ? error.message : "";
}

} // namespace

// A reply message and its error, released together whatever happens.
struct sdbus_helper::reply {
    const sd_bus_functions* fn;
    sd_bus_message* message = nullptr;
    // Has to start out zeroed, because the library expects an initialised error and the destructor
    // frees it even when no call was made.
    sd_bus_error error{nullptr, nullptr, 0};

    explicit reply(const sd_bus_functions& f) : fn(&f) {}
    // The source is emptied so that its destructor releases nothing; otherwise message and error
    // would be released twice when get_property hands its reply over.
    reply(reply&& other) noexcept : fn(other.fn), message(other.message), error(other.error) {
        other.message = nullptr;
        other.error = {nullptr, nullptr, 0};
    }
    ~reply() {
        if (message) fn->sd_bus_message_unref(message);
        fn->sd_bus_error_free(&error);
    }
};

// From "libsystemd.so.0 (libc6,x86-64) => /lib/libsystemd.so.0" the first part is dropped because
// it does not start with a slash, and "/lib/libsystemd.so.0" is kept. Empty output gives an empty
// list, which load_from turns into site error 308.
std::vector<std::string> libsystemd_candidates(const std::string& ldconfig_output) {
    std::vector<std::string> paths;
    for (const std::string& line : tarq::split(ldconfig_output, '\n'))
        for (const std::string& part : tarq::split_first(line, "=>")) {
            const std::string_view trimmed = tarq::trim_view(part);
            if (tarq::starts_with(trimmed, "/")) paths.emplace_back(trimmed);
        }
    return paths;
}

// Constructor and destructor are defined here because the header only forward-declares auto_lib,
// and the unique_ptr member needs the complete type to delete it.
sdbus_helper::sdbus_helper() = default;
sdbus_helper::~sdbus_helper() = default;

sdbus_helper& sdbus_helper::instance() {
    return *shared();
}

tarq::refc_obj<sdbus_helper> sdbus_helper::shared() {
    // Never destroyed: the event loop may still run while the process exits,
    // and the connections are left to the exit. A throwing initialiser leaves
    // the static unset; the next use tries again.
    static const tarq::refc_obj<sdbus_helper>* const object = [] {
        auto created = tarq::make_refc<sdbus_helper>();
        // Loading comes first: open_call_connection calls through fn_, whose pointers are null
        // until then.
        created->load();
        created->open_call_connection();
        return new tarq::refc_obj<sdbus_helper>(std::move(created));
    }();
    return *object;
}

void sdbus_helper::load() {
    if (lib_) return;
    TARQ_LOG(sdbus_log, "loading ...");
    load_from(libsystemd_candidates(tarq::popen_read(find_libsystemd)));
}

void sdbus_helper::load_from(const std::vector<std::string>& candidates) {
    if (lib_) return;
    std::unique_ptr<tarq::auto_lib> loaded;
    for (const std::string& path : candidates) {
        // A path that cannot be loaded throws and the loop moves on to the next one; the first
        // that loads ends the search.
        try {
            loaded = std::make_unique<tarq::auto_lib>(path, true);
            break;
        } catch (const tarq::exception&) {
            TARQ_LOG(sdbus_log, "cannot get libsystemd from %1%", path);
        }
    }
    if (!loaded) throw site_error("cannot get libsystemd.so lib", site_no_libsystemd);
    if (!loaded->handle()) throw site_error("cannot get systemd lib", site_no_handle);

    // Symbols are collected in a local table, and fn_ and lib_ are set only once each one is
    // found. A throw on the way leaves the object unloaded, and the local library handle is
    // dropped.
    sd_bus_functions resolved{};
    // Treats the struct as an array of pointers, which relies on it holding nothing but function
    // pointers.
    void** slots = reinterpret_cast<void**>(&resolved);
    for (std::size_t i = 0; i < std::size(sd_bus_function_names); ++i) {
        slots[i] = ::dlsym(loaded->handle(), sd_bus_function_names[i]);
        if (!slots[i]) {
            TARQ_LOG(sdbus_log, "get_proc %1%", std::string(sd_bus_function_names[i]));
            throw site_error("cannot load all symbols", site_missing_symbols);
        }
    }
    fn_ = resolved;
    lib_ = std::move(loaded);
}

void sdbus_helper::open_call_connection() {
    std::lock_guard<std::mutex> g(call_mutex_);
    if (fn_.sd_bus_open_system(&call_) < 0) {
        // Resets the pointer so that a failed open does not leave a value that looks like a
        // connection.
        call_ = nullptr;
        throw site_error("cannot open system bus", site_no_system_bus);
    }
}

session_ref sdbus_helper::get_session(const std::string& session_id) {
    std::lock_guard<std::mutex> g(call_mutex_);
    // Declared after the lock guard and therefore destroyed before it, so the reply is released
    // while the mutex is still held. The same order is needed in the other query methods.
    reply r(fn_);
    const int rc =
        fn_.sd_bus_call_method(call_, login1, login1_path, manager_interface, "GetSession",
                               &r.error, &r.message, "s", session_id.c_str());
    if (rc < 0) {
        TARQ_LOG(sdbus_log, "cannot GetSession: %1%(%2%) sid: %3%", rc, error_text(r.error),
                 session_id);
        throw site_error("cannot get session", site_get_session_call);
    }
    const char* path = nullptr;
    if (fn_.sd_bus_message_read(r.message, "o", &path) < 0 || !path) {
        TARQ_LOG(sdbus_log, "cannot GetSession sid: %1%", session_id);
        throw site_error("cannot get session", site_get_session_reply);
    }
    // The path still points into the reply here; the returned strings are copies made before the
    // reply is released.
    return {session_id, path};
}

// Takes no lock, because its callers in this class already hold call_mutex_ and a std::mutex
// cannot be locked twice by one thread. The id and path are copied, so the result outlives the
// message.
session_ref sdbus_helper::read_session_ref(sd_bus_message* message) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (fn_.sd_bus_message_read(message, "(so)", &id, &path) < 0 || !id || !path) {
        TARQ_LOG(sdbus_log, "cannot read sid");
        throw site_error("cannot read message", site_unreadable_message);
    }
    return {id, path};
}

// The caller must hold call_mutex_ and keep it until the returned reply is gone. A failed call
// throws, and the local reply frees its error on the way out.
sdbus_helper::reply sdbus_helper::get_property(const session_ref& session, const char* interface,
                                               const char* name, const char* signature) {
    reply r(fn_);
    const int rc = fn_.sd_bus_get_property(call_, login1, session.path.c_str(), interface, name,
                                           &r.error, &r.message, signature);
    if (rc < 0) {
        TARQ_LOG(sdbus_log, "cannot read property %1%:%2% on %3%: %4%(%5%)", std::string(interface),
                 std::string(name), session.path, rc, error_text(r.error));
        throw site_error("cannot read property", site_property_call);
    }
    return r;
}

namespace {

// T must be the type sd-bus writes for the signature: const char* for "s", int for "b", uint32_t
// for "u". A narrower type would be written past its end. Reply is a template parameter because
// the nested reply type is private to sdbus_helper and cannot be named here.
template <class T, class Reply>
T read_property(const sd_bus_functions& fn, Reply& r, const char* signature, const char* interface,
                const char* name, const session_ref& session) {
    T value{};
    if (fn.sd_bus_message_read(r.message, signature, &value) < 0) {
        TARQ_LOG(sdbus_log, "cannot read property %1%:%2% on %3%", std::string(interface),
                 std::string(name), session.path);
        throw site_error("cannot read property", site_property_reply);
    }
    return value;
}

} // namespace

std::string sdbus_helper::get_string_property(const session_ref& session, const char* name) {
    std::lock_guard<std::mutex> g(call_mutex_);
    reply r = get_property(session, session_interface, name, "s");
    const char* text = read_property<const char*>(fn_, r, "s", session_interface, name, session);
    // The text belongs to the reply, so it is turned into a std::string before r goes out of
    // scope.
    return text ? text : "";
}

bool sdbus_helper::get_bool_property(const session_ref& session, const char* name) {
    std::lock_guard<std::mutex> g(call_mutex_);
    reply r = get_property(session, session_interface, name, "b");
    // sd-bus stores a boolean as an int, hence the int read and the comparison with zero.
    return read_property<int>(fn_, r, "b", session_interface, name, session) != 0;
}

uint32_t sdbus_helper::get_leader(const session_ref& session) {
    std::lock_guard<std::mutex> g(call_mutex_);
    reply r = get_property(session, session_interface, "Leader", "u");
    return read_property<uint32_t>(fn_, r, "u", session_interface, "Leader", session);
}

// A failed call gives site error 417, while a reply that cannot be read as id and path gives 388
// from read_session_ref.
session_ref sdbus_helper::active_session_of_seat0() {
    std::lock_guard<std::mutex> g(call_mutex_);
    reply r(fn_);
    const int rc = fn_.sd_bus_get_property(call_, login1, seat0_path, seat_interface,
                                           "ActiveSession", &r.error, &r.message, "(so)");
    if (rc < 0) {
        TARQ_LOG(console_log, "cannot read active session: %1%(%2%)", rc, error_text(r.error));
        throw site_error("cannot read seat", site_unreadable_seat);
    }
    return read_session_ref(r.message);
}

session_ref sdbus_helper::get_ref_property(const session_ref& session, const char* name) {
    std::lock_guard<std::mutex> g(call_mutex_);
    reply r(fn_);
    const int rc = fn_.sd_bus_get_property(call_, login1, session.path.c_str(), session_interface,
                                           name, &r.error, &r.message, "(so)");
    if (rc < 0) {
        TARQ_LOG(console_log, "cannot deduce session %1% on %2% err: %3%(%4%)", std::string(name),
                 session.path, rc, error_text(r.error));
        throw site_error("cannot read property session", site_unreadable_ref_property);
    }
    return read_session_ref(r.message);
}

// Must be called without call_mutex_, which each getter takes for itself. The three reads are
// therefore separate calls, and logind's state can change between them. Display and IdleHint are
// only logged, but a failure to read them still throws.
session_desc sdbus_helper::session_info(const session_ref& session) {
    const std::string name = get_string_property(session, "Name");
    const std::string display = get_string_property(session, "Display");
    const bool idle = get_bool_property(session, "IdleHint");
    TARQ_LOG(session_info_log, "session %1% Display: %2% IdleHint: %3%", session.id, display, idle);
    return {session.id, session.path, name};
}

session_desc sdbus_helper::active_session() const {
    std::lock_guard<std::mutex> g(state_mutex_);
    return active_;
}

void sdbus_helper::set_active_session(const session_desc& session) {
    std::lock_guard<std::mutex> g(state_mutex_);
    active_ = session;
}

void sdbus_helper::set_watched_session(const session_ref& session) {
    std::lock_guard<std::mutex> g(state_mutex_);
    watched_ = session;
}

void sdbus_helper::log_session_state() {
    session_ref watched;
    // Cleared before the state is read, so a signal arriving during the read can schedule another
    // run instead of being swallowed.
    clear_pending();
    {
        // The session is copied out, so that state_mutex_ is not held during the D-Bus call below.
        std::lock_guard<std::mutex> g(state_mutex_);
        watched = watched_;
    }
    TARQ_LOG(sdbus_log, "changed session %1% state: %2%", watched.id,
             get_string_property(watched, "State"));
}

bool sdbus_helper::open_watch_connection() {
    if (watch_) return true;
    // Opened into a local, so watch_ stays null after a failure and a later call can try again.
    sd_bus* bus = nullptr;
    if (fn_.sd_bus_open_system(&bus) < 0) return false;
    watch_ = bus;
    return true;
}

bool sdbus_helper::has_watch_connection() const {
    return watch_ != nullptr;
}

// For seat0 the rule ends in path='/org/freedesktop/login1/seat/seat0', which keeps out property
// changes of other objects. The library keeps this as a plain pointer, so the object must outlive
// the connection.
bool sdbus_helper::match_properties_changed(const std::string& object_path,
                                            sd_bus_message_handler_t handler) {
    const std::string rule = std::string("type='signal',interface='") +
                             "org.freedesktop.DBus.Properties" + "',member='" +
                             "PropertiesChanged" + "',path='" + object_path + "'";
    // The slot stays with the connection (floating) for the life of the process.
    if (fn_.sd_bus_add_match(watch_, nullptr, rule.c_str(), handler, this) < 0) {
        TARQ_LOG(sdbus_log, "cannot connect signal: %1%", rule);
        return false;
    }
    // The first run comes after the match is in place: a change made before it is picked up by
    // this call, and a later one arrives as a signal. The handler must therefore accept a null
    // message.
    handler(nullptr, this, nullptr);
    return true;
}

void sdbus_helper::event_loop() {
    for (;;) {
        const int processed = fn_.sd_bus_process(watch_, nullptr);
        // Processing repeats until nothing is queued; waiting earlier could block while messages
        // already read from the socket are still undelivered.
        if (processed > 0) continue;
        if (processed < 0) {
            TARQ_LOG(loop_log, "cannot process message");
            return;
        }
        const int waited = fn_.sd_bus_wait(watch_, sd_bus_no_timeout);
        // An interrupted wait is not a failure, so the loop goes back to processing.
        if (waited == -EINTR || waited >= 0) continue;
        TARQ_LOG(loop_log, "error in wait: %1%", waited);
        return;
    }
}

} // namespace daemon_impl
