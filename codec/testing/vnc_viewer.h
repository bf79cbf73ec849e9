// Helpers for tests that view an encoder with libvncclient.
#pragma once

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace vask_test {

// Connects to the encoder on the loopback port with ZRLE, CopyRect, Raw and
// the cursor pseudo-encodings; false when the handshake fails.
inline bool connect_client(rfbClient* client, uint16_t port) {
    client->appData.encodingsString = "zrle copyrect raw";
    client->appData.useRemoteCursor = TRUE;
    std::free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    return rfbInitClient(client, nullptr, nullptr);
}

// Handles server messages until pred holds (20 s at most).
inline bool pump_until(rfbClient* client, const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        // Bytes libvncclient already buffered do not wake the socket.
        const int n = client->buffered > 0 ? 1 : WaitForMessage(client, 20000);
        if (n < 0) return false;
        if (n > 0 && !HandleRFBServerMessage(client)) return false;
    }
    return pred();
}

// rfbClientCleanup, with what it leaves to the application.
inline void free_client(rfbClient* client) {
    std::free(client->frameBuffer);
    std::free(client->rcSource);
    std::free(client->rcMask);
    rfbClientCleanup(client);
}

} // namespace vask_test
