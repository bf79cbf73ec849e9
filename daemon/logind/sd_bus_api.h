// The part of libsystemd's public sd-bus and sd-login interface the daemon
// uses, declared here because the library is loaded at run time and its
// headers are not a build dependency. Types are opaque except sd_bus_error,
// whose layout is public.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Incomplete types: the daemon can hold pointers to them but not copy or delete one, so they are
// obtained and released through the library's functions.
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

// The library writes into this struct, so the members must keep its layout. All three zero means
// no error, the state required before a call.
struct sd_bus_error {
    const char* name;
    const char* message;
    int need_free;
};

using sd_bus_message_handler_t = int (*)(sd_bus_message* message, void* userdata,
                                         sd_bus_error* ret_error);

namespace daemon_impl {

// Resolved in this order; the names are the symbols.
struct sd_bus_functions {
    // The functions returning int report failure as a negative errno-style value, so callers test
    // for less than zero.
    int (*sd_bus_open_system)(sd_bus** ret);
    int (*sd_bus_open_user)(sd_bus** ret);
    int (*sd_bus_request_name)(sd_bus* bus, const char* name, uint64_t flags);
    int (*sd_bus_wait)(sd_bus* bus, uint64_t timeout_usec);
    // Above zero means something was processed and more may be queued; zero means there is nothing
    // to do for now.
    int (*sd_bus_process)(sd_bus* bus, sd_bus_message** ret);
    // Strings read this way point into the message and are valid only as long as it is.
    int (*sd_bus_message_read)(sd_bus_message* message, const char* types, ...);
    int (*sd_bus_add_match)(sd_bus* bus, sd_bus_slot** slot, const char* match,
                            sd_bus_message_handler_t callback, void* userdata);
    int (*sd_bus_get_property)(sd_bus* bus, const char* destination, const char* path,
                               const char* interface, const char* member, sd_bus_error* ret_error,
                               sd_bus_message** reply, const char* type);
    int (*sd_bus_message_skip)(sd_bus_message* message, const char* types);
    int (*sd_bus_call_method)(sd_bus* bus, const char* destination, const char* path,
                              const char* interface, const char* member, sd_bus_error* ret_error,
                              sd_bus_message** reply, const char* types, ...);
    int (*sd_bus_message_enter_container)(sd_bus_message* message, char type, const char* contents);
    int (*sd_bus_message_exit_container)(sd_bus_message* message);
    sd_bus_message* (*sd_bus_message_unref)(sd_bus_message* message);
    void (*sd_bus_error_free)(sd_bus_error* error);
    // The sd-login functions from here on allocate the text or list they return, and the caller
    // frees it.
    int (*sd_pid_get_session)(pid_t pid, char** session);
    int (*sd_session_get_type)(const char* session, char** type);
    int (*sd_session_get_state)(const char* session, char** state);
    int (*sd_uid_get_sessions)(uid_t uid, int require_active, char*** sessions);
};

// Entry i names the symbol stored in member i of sd_bus_functions, because load_from fills the
// struct as an array. A function has to be added, moved or removed at the same position in both.
inline constexpr const char* sd_bus_function_names[] = {
    "sd_bus_open_system",
    "sd_bus_open_user",
    "sd_bus_request_name",
    "sd_bus_wait",
    "sd_bus_process",
    "sd_bus_message_read",
    "sd_bus_add_match",
    "sd_bus_get_property",
    "sd_bus_message_skip",
    "sd_bus_call_method",
    "sd_bus_message_enter_container",
    "sd_bus_message_exit_container",
    "sd_bus_message_unref",
    "sd_bus_error_free",
    "sd_pid_get_session",
    "sd_session_get_type",
    "sd_session_get_state",
    "sd_uid_get_sessions",
};
// Each member and each name is one pointer wide: 18 of each, 144 bytes with 8-byte pointers. The
// check compares sizes, so the matching order is up to whoever edits the lists.
static_assert(sizeof(sd_bus_functions) == sizeof(sd_bus_function_names),
              "one name per function pointer");

// sd_bus_wait's "no time limit".
inline constexpr uint64_t sd_bus_no_timeout = UINT64_MAX;

} // namespace daemon_impl
