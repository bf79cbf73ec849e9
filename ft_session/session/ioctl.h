// The "ioctl" command packet: the arguments, then the command's name, then
// the word "ioctl"; the receiver pops in the reverse order.
#pragma once

class netbuf;

namespace ft {

class transfer_session;

constexpr const char* ioctl_word = "ioctl";

// args holds the command's arguments already pushed (none by default).
void send_ioctl(transfer_session& session, const char* name);
void send_ioctl(transfer_session& session, const char* name, netbuf& args);

} // namespace ft
