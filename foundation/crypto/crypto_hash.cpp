/*
 * Feeds a netbuf to a digest chunk by chunk through its iterator, without first joining the chunks
 * into one block.
 */
#include "foundation/crypto/crypto_hash.h"

#include "foundation/io/netbuf.h"

namespace xstd {

void crypto_hash_common::update_netbuf(crypto_hash_common& hash, const netbuf& buffer) {
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        hash.update(piece, length);
    }
}

} // namespace xstd
