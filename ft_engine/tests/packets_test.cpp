/*
 * Checks the bytes of transfer packets in both directions, then the reason codes, transfer ids,
 * wire paths, the packet inflater and the CRC-32. Packet bytes are written out by hand as hex, so
 * building is compared with fixed text and reading starts from that same text, never from the
 * builder's own output. Compression and checksums are compared with zlib or with Python's zlib
 * module, and the tests that need Python are skipped when it gives no result. Each test sets up
 * its own data. Only the order of pieces inside one compressed stream or one chained checksum
 * matters, because every step there continues from the state the one before it left.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/testing/python_oracle.h"
#include "ft_engine/flow/crc32.h"
#include "ft_engine/packets/packet_inflater.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"

namespace {

using namespace ft_impl;
using tarq_test::from_hex;
using tarq_test::to_hex;

// Brings the spaced, upper-case hex of the tables to the form to_hex gives, so the two can be
// compared as plain strings: "2C 01 02" becomes "2c0102".
std::string hex_of(std::string spaced) {
    std::erase(spaced, ' ');
    for (auto& c : spaced)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return spaced;
}

netbuf from_hex_netbuf(const std::string& spaced) {
    return netbuf::from_string(from_hex(hex_of(spaced)));
}

// Pops the trailer and checks it: every golden packet is for transfer "9" or "7".
netbuf body_of(const std::string& spaced, int64_t type, const std::string& id) {
    netbuf p = from_hex_netbuf(spaced);
    int64_t got_type = -1;
    std::string got_id;
    pop_trailer(p, got_type, got_id);
    // EXPECT and not ASSERT, because a fatal assertion only compiles in a function returning void.
    // After a mismatch the body is still returned, and the row's own checks run on it as well.
    EXPECT_EQ(got_type, type);
    EXPECT_EQ(got_id, id);
    return p;
}

// One row of the golden table. The bytes of build must equal hex, while check is handed a body
// parsed from hex, so a mistake made alike in writer and reader cannot cancel itself out.
struct golden_case {
    const char* name;
    const char* hex; // hand-built from the field tables, first pushed first
    int64_t type;
    std::function<netbuf()> build;
    std::function<void(netbuf&)> check; // reads the body after the trailer
};

// Packets are written front to back and read from the end. A number is its little-endian bytes
// followed by their count, with zero as the single byte 00; a string is its bytes followed by its
// length as a number; a bool is 54 (T) or 46 (F). In "abort with text", reading backwards gives 03
// 01 for type 3, 37 01 01 for the id "7", 02 01 for reason 2, and 6E 6F 02 01 for "no".
TEST(TransferPackets, GoldenBytesAndReadBack) {
    const std::vector<golden_case> cases = {
        {"ack ok", "00 37 01 01 03 01", packet_ack_abort,
         [] { return make_ack_abort("7", reason_ok, nullptr); },
         [](netbuf& b) {
             EXPECT_EQ(read_reason(b), reason_ok);
             // Nothing may follow the reason in a plain answer. Bytes left over here would mean
             // that the builder wrote an extra field or that the reader stopped early.
             EXPECT_TRUE(b.empty());
         }},
        // 300 is 0x2C 0x01 0x02 and -1 is 0x01 0x81 as an int64.
        {"reason 300", "2C 01 02 37 01 01 03 01", packet_ack_abort,
         [] { return make_ack_abort("7", 300, nullptr); },
         [](netbuf& b) { EXPECT_EQ(read_reason(b), 300); }},
        {"reason -1", "01 81 37 01 01 03 01", packet_ack_abort,
         [] { return make_ack_abort("7", -1, nullptr); },
         [](netbuf& b) { EXPECT_EQ(read_reason(b), -1); }},
        {"abort with text", "6E 6F 02 01 02 01 37 01 01 03 01", packet_ack_abort,
         [] {
             // The extra payload goes in front of the reason in the bytes, so a reader meets the
             // reason first and can use it to decide how to read what remains.
             const netbuf text = abort_text_payload("no");
             return make_ack_abort("7", reason_user_aborted, &text);
         },
         [](netbuf& b) {
             EXPECT_EQ(read_reason(b), reason_user_aborted);
             EXPECT_EQ(read_abort_text(b, true), "no");
         }},
        {"continue from 300", "2C 01 02 14 01 37 01 01 03 01", packet_ack_abort,
         [] {
             netbuf offset;
             netbuf_packet::push_ulong(offset, 300);
             return make_ack_abort("7", reason_skip_file, &offset);
         },
         [](netbuf& b) {
             EXPECT_EQ(read_reason(b), reason_skip_file);
             EXPECT_EQ(read_offset(b), 300u);
         }},
        {"continue without offset", "14 01 37 01 01 03 01", packet_ack_abort,
         [] { return make_ack_abort("7", reason_skip_file, nullptr); },
         [](netbuf& b) {
             EXPECT_EQ(read_reason(b), reason_skip_file);
             // A missing offset reads as the largest 64-bit value and raises nothing, which keeps
             // it apart from a real offset of 0.
             EXPECT_EQ(read_offset(b), UINT64_MAX);
         }},
        {"start, all fields", "00 46 2F 64 02 01 02 01 46 2C 01 02 39 01 01 00", packet_start,
         [] {
             // The fields come out in reverse of this list: size 300 (2C 01 02), then 46 because
             // the type is not 1, then type 2, the destination "/d", the dialogs flag 46 and the
             // empty key 00.
             return make_start("9", {"", false, "/d", 2, 300}, true);
         },
         [](netbuf& b) {
             const start_read r = read_start(b, true);
             EXPECT_EQ(r.fields.total_size, 300u);
             EXPECT_EQ(r.fields.transfer_type, 2);
             EXPECT_EQ(r.fields.destination, "/d");
             EXPECT_FALSE(r.fields.remote_dialogs);
             EXPECT_TRUE(r.all_optional_read);
             // When every optional field was present, the result here is true whatever the second
             // argument says. In the shorter start of the next row, the same argument decides the
             // result.
             EXPECT_TRUE(receiver_remote_dialogs(r, true));
             EXPECT_TRUE(receiver_remote_dialogs(r, false));
         }},
        // An older sender: read with the destination fields expected, defaults remain.
        {"start, synchronisation only", "54 00 39 01 01 00", packet_start,
         [] {
             // The last argument, false, leaves out the key, the dialogs flag and the destination,
             // although all three are set here. Only the size (00) and the synchronisation flag
             // (54) are written, and that flag alone is what makes the reader report type 1.
             return make_start("9", {"key", true, "/x", 1, 0}, false);
         },
         [](netbuf& b) {
             const start_read r = read_start(b, true);
             EXPECT_EQ(r.fields.transfer_type, 1);
             EXPECT_EQ(r.fields.destination, "");
             EXPECT_EQ(r.fields.request_key, "");
             EXPECT_FALSE(r.fields.remote_dialogs);
             EXPECT_FALSE(r.all_optional_read);
             EXPECT_TRUE(receiver_remote_dialogs(r, true));
             EXPECT_FALSE(receiver_remote_dialogs(r, false));
         }},
        {"file header", "05 01 54 61 2F 62 03 01 39 01 01 01 01", packet_file_header,
         [] { return make_file_header("9", std::nullopt, 5, true, "a/b"); },
         [](netbuf& b) {
             const file_header_read h = read_file_header(b);
             EXPECT_TRUE(h.is_file);
             EXPECT_EQ(h.relative_path, "a/b");
             // A header is read in two steps: first the path and the file flag, then the size and
             // the synchronisation fields from the bytes handed over in remaining. With nothing
             // left after the size, sync stays empty.
             const remaining_header rest = read_remaining_header(h.remaining);
             EXPECT_EQ(rest.size, 5u);
             EXPECT_FALSE(rest.sync.has_value());
         }},
        {"file header, synchronisation", "01 01 02 01 03 01 00 46 64 01 01 39 01 01 01 01",
         packet_file_header,
         [] {
             // The synchronisation fields lie in front of the size, so they are read after it:
             // size 0 (00), modification time 3, change time 2, and last the folder flag 1.
             return make_file_header("9", sync_header_fields{true, 2, 3}, 0, false, "d");
         },
         [](netbuf& b) {
             const file_header_read h = read_file_header(b);
             EXPECT_FALSE(h.is_file);
             const remaining_header rest = read_remaining_header(h.remaining);
             ASSERT_TRUE(rest.sync.has_value());
             EXPECT_TRUE(rest.sync->is_folder);
             EXPECT_EQ(rest.sync->change_time, 2);
             EXPECT_EQ(rest.sync->modification_time, 3);
         }},
        {"data, compressed", "04 03 02 01 04 01 01 78 79 02 01 02 01 7A 01 01 54 39 01 01 02 01",
         packet_data,
         [] {
             data_fields f;
             f.ack_request = true;
             f.compressed = true;
             f.uncompressed_length = 2;
             f.payload = netbuf::from_string("xy");
             return make_data("9", f, 0x01020304u, 1, true);
         },
         [](netbuf& b) {
             data_fields f;
             ASSERT_EQ(read_data(b, true, f), data_check::ok);
             EXPECT_TRUE(f.ack_request);
             EXPECT_TRUE(f.compressed);
             EXPECT_EQ(f.payload.to_string(), "xy");
             // Distinct bytes in the checksum make the byte order visible: 0x01020304 must be
             // written as 04 03 02 01, followed by the count 04.
             EXPECT_EQ(f.crc, 0x01020304u);
             EXPECT_EQ(f.sequence, 1u);
         }},
        // Without the zip bit the [crc, sequence] block is written but not read.
        {"data, no zip", "00 00 78 79 02 01 46 39 01 01 02 01", packet_data,
         [] {
             data_fields f;
             f.payload = netbuf::from_string("xy");
             return make_data("9", f, 0, 0, false);
         },
         [](netbuf& b) {
             data_fields f;
             ASSERT_EQ(read_data(b, false, f), data_check::ok);
             EXPECT_FALSE(f.ack_request);
             EXPECT_EQ(f.payload.to_string(), "xy");
             EXPECT_FALSE(f.crc.has_value());
             // The two bytes left are the 00 00 of checksum 0 and sequence 0. A reader without the
             // zip bit must leave them alone and report no checksum, not a checksum of 0.
             EXPECT_EQ(b.size(), 2u);
         }},
        // Compression failed for this packet: empty tag, raw length = payload length.
        {"data, zip but raw", "00 00 78 79 02 01 02 01 00 46 39 01 01 02 01", packet_data,
         [] {
             data_fields f;
             // A raw payload under the zip bit must declare its own length, here 2 for "xy"; the
             // reader rejects any other value as malformed.
             f.uncompressed_length = 2;
             f.payload = netbuf::from_string("xy");
             return make_data("9", f, 0, 0, true);
         },
         [](netbuf& b) {
             data_fields f;
             ASSERT_EQ(read_data(b, true, f), data_check::ok);
             EXPECT_FALSE(f.compressed);
             EXPECT_EQ(f.sequence, 0u);
         }},
        {"option pause", "54 70 61 75 73 65 05 01 39 01 01 04 01", packet_option,
         [] { return make_option_pause("9", true); },
         [](netbuf& b) {
             const option_read o = read_option(b);
             EXPECT_EQ(o.name, option_pause);
             EXPECT_TRUE(o.paused);
         }},
        {"option limit", "2C 01 02 6C 69 6D 69 74 5F 62 70 73 09 01 39 01 01 04 01", packet_option,
         [] { return make_option_limit("9", 300); },
         [](netbuf& b) {
             const option_read o = read_option(b);
             EXPECT_EQ(o.name, option_limit_bps);
             EXPECT_EQ(o.limit_bps, 300);
         }},
        {"digest reply", "2C 01 02 61 62 02 01 39 01 01 05 01", packet_digest_reply,
         [] { return make_digest_reply("9", 300, "ab"); },
         [](netbuf& b) { EXPECT_EQ(read_digest_reply(b), "ab"); }},
        {"notification", "54 02 01 39 01 01 3C 01", packet_notification,
         [] { return make_notification("9", notification_cancelled, true, true); },
         [](netbuf& b) {
             const notification_read n = read_notification(b, true);
             EXPECT_EQ(n.status, notification_cancelled);
             EXPECT_EQ(n.own_cancel, true);
         }},
        {"notification, saved", "01 01 39 01 01 3C 01", packet_notification,
         [] { return make_notification("9", notification_files_saved, true, false); },
         [](netbuf& b) {
             const notification_read n = read_notification(b, true);
             EXPECT_EQ(n.status, notification_files_saved);
             // The cancel flag goes only with the cancelled status. For saved files no byte is
             // written for it, and the reader reports it as absent, not as false.
             EXPECT_FALSE(n.own_cancel.has_value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.build().to_string()), hex_of(c.hex));
        // Answers in the table are written for transfer "7" and the other packets for "9". A new
        // row has to follow this, or the id check in body_of fails.
        const std::string id = c.type == packet_ack_abort ? "7" : "9";
        netbuf body = body_of(c.hex, c.type, id);
        c.check(body);
    }
}

TEST(TransferPackets, OnlyTheLowestBitOfTheSyncFolderFlagCounts) {
    // Both rows hold the flag, change time 2, modification time 3 and size 0. Flag 3 is binary 11
    // and means a folder; flag 2 is binary 10 and does not, although it is not zero.
    const std::vector<std::pair<const char*, bool>> cases = {{"03 01 02 01 03 01 00", true},
                                                             {"02 01 02 01 03 01 00", false}};
    for (const auto& [hex, folder] : cases) {
        const remaining_header r = read_remaining_header(from_hex_netbuf(hex));
        ASSERT_TRUE(r.sync.has_value()) << hex;
        EXPECT_EQ(r.sync->is_folder, folder) << hex;
        EXPECT_EQ(r.sync->change_time, 2) << hex;
        EXPECT_EQ(r.sync->modification_time, 3) << hex;
    }
}

// Malformed input has to raise tarq::exception with exactly the listed text. "type with nine
// bytes" ends in the count 09, one byte more than an int64 holds, and so gets its own message.
// "payload longer than the packet" claims 5 bytes where only the two bytes 78 79 are there.
TEST(TransferPackets, TruncatedAndMalformedPacketsRaise) {
    struct bad_case {
        const char* name;
        const char* hex; // the body, after the trailer
        std::function<void(netbuf&)> read;
        const char* error;
    };
    const std::vector<bad_case> cases = {
        {"empty trailer", "",
         [](netbuf& b) {
             int64_t t;
             std::string id;
             pop_trailer(b, t, id);
         },
         "error parsing packet"},
        {"type with nine bytes", "01 02 03 04 05 06 07 08 09 09",
         [](netbuf& b) {
             int64_t t;
             std::string id;
             pop_trailer(b, t, id);
         },
         "number too big to be stored in native variable"},
        {"start without total size", "", [](netbuf& b) { read_start(b, true); },
         "error parsing packet"},
        {"payload longer than the packet", "78 79 05 01 46",
         [](netbuf& b) {
             data_fields f;
             (void)read_data(b, false, f);
         },
         "error parsing packet"},
        {"header without path", "54", [](netbuf& b) { read_file_header(b); },
         "error parsing packet"},
        {"reason missing", "", [](netbuf& b) { read_reason(b); }, "error parsing packet"},
        {"option value missing", "70 61 75 73 65 05 01", [](netbuf& b) { read_option(b); },
         "error parsing packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netbuf b = from_hex_netbuf(c.hex);
        try {
            c.read(b);
            // Reached only when the read returned normally. Without this line, a reader that
            // accepted the bad bytes would let the row pass.
            ADD_FAILURE() << "no exception";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Reading checks lengths and tag but does not inflate: the first row passes with ten letters "a"
// that are no zlib data. Too long and malformed are separate results, so a row has to name the
// right one: a declared length of -1 is malformed, one above the largest is too long.
TEST(TransferPackets, DataLengthsAreCheckedBeforeUse) {
    struct length_case {
        const char* name;
        bool zip;
        const char* tag;
        int32_t declared;
        std::size_t payload;
        data_check expected;
    };
    const std::vector<length_case> cases = {
        {"largest compressed", true, "z", max_data_length, 10, data_check::ok},
        {"declared beyond the sender's largest", true, "z", max_data_length + 1, 10,
         data_check::too_long},
        {"negative declared", true, "z", -1, 10, data_check::malformed},
        {"unknown tag", true, "q", 10, 10, data_check::malformed},
        {"raw payload of another length", true, "", 11, 10, data_check::malformed},
        {"raw payload beyond the largest", false, "", 0,
         static_cast<std::size_t>(max_data_length) + 1, data_check::too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netbuf p;
        // Pushed by hand, since the builder would not produce every one of these bodies. The order
        // is that of a data packet: payload, declared length, tag, then the acknowledgement flag
        // that is read first. The checksum and sequence block is left out, and the first row shows
        // that a packet with the zip bit still reads as ok without it.
        netbuf_packet::push_netbuf(p, netbuf::from_string(std::string(c.payload, 'a')));
        if (c.zip) {
            netbuf_packet::push_int32(p, c.declared);
            netbuf_packet::push_string(p, c.tag);
        }
        netbuf_packet::push_bool(p, false);
        data_fields f;
        EXPECT_EQ(read_data(p, c.zip, f), c.expected);
    }
}

// A code without a text of its own gives its number in decimal, as 12, 19, 22 and -1 do, so a
// reason from a peer that knows more codes can still be shown.
TEST(ReasonCodes, TextsAndClasses) {
    const std::vector<std::pair<int64_t, const char*>> texts = {
        {0, "ok"},
        {1, "Invalid message was received."},
        {2, "User aborted operation."},
        {3, "eot"},
        {4, "Unable to create file."},
        {5, "Unable to read file."},
        {6, "Unable to create directory."},
        {7, "File Transfer is disabled."},
        {8, "notransfer"},
        {9, "allfull"},
        {10, "Unable to write file."},
        {11, "invalid_md5"},
        {12, "12"},
        {19, "19"},
        {20, "skip_file"},
        {21, "get_md5"},
        {22, "22"},
        {-1, "-1"},
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(reason_text(code), text) << code;
    for (int64_t code : {0, 20, 21})
        EXPECT_FALSE(is_abort(code)) << code;
    // Code 3 ends a transfer without being an error, so is_abort and is_error are not
    // interchangeable: 3 is an abort only, while 10 is an error.
    EXPECT_TRUE(is_abort(3));
    EXPECT_FALSE(is_error(3));
    EXPECT_TRUE(is_error(10));
    // Packet types are not one unbroken range: the golden table uses 0 to 5 and then 60 (3C), so 6
    // has to be refused even though it lies below a valid type.
    EXPECT_TRUE(is_packet_type(60));
    EXPECT_FALSE(is_packet_type(6));
    EXPECT_FALSE(is_packet_type(-1));
}

TEST(TransferIds, NumberThenTwentyRandomDigits) {
    const std::string a = make_transfer_id(1000000001);
    const std::string b = make_transfer_id(1000000001);
    EXPECT_EQ(a.size(), 10u + 20u);
    EXPECT_EQ(a.substr(0, 10), "1000000001");
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    // Both ids were made from the same number, so only the random digits keep them apart. The
    // number is not padded: 1 gives 1 + 20 = 21 characters.
    EXPECT_NE(a, b);
    EXPECT_EQ(make_transfer_id(1).size(), 21u);
}

// The flag tells whether the peer takes forward slashes. With false, separators are swapped in
// both directions; with true, the path is left as it is, so a backslash remains an ordinary
// character of a name.
TEST(WirePaths, BackslashesForOlderPeers) {
    EXPECT_EQ(to_wire_path("a/b/c", false), "a\\b\\c");
    EXPECT_EQ(to_wire_path("a/b", true), "a/b");
    EXPECT_EQ(from_wire_path("a\\b", false), "a/b");
    EXPECT_EQ(from_wire_path("a\\b", true), "a\\b");
}

// --- inflater

// Python's zlib as the sender: one compressor, a sync flush after each piece.
std::vector<std::string> python_pieces(const std::vector<std::string>& raw) {
    // Each piece travels as one line of hex, which lets any byte through the text pipe and keeps
    // an empty piece as an empty line, so results match inputs by position.
    std::vector<std::string> in;
    for (const auto& r : raw)
        in.push_back(to_hex(r));
    const auto out =
        tarq_test::run_python("import sys, zlib\n"
                              "c = zlib.compressobj()\n"
                              "for line in sys.stdin:\n"
                              "    data = bytes.fromhex(line.strip())\n"
                              "    print((c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)).hex())\n",
                              in);
    std::vector<std::string> pieces;
    if (out)
        for (const auto& h : *out)
            pieces.push_back(from_hex(h));
    // Stays empty when Python gave no result, which the caller takes as its cue to skip.
    return pieces;
}

TEST(PacketInflater, InflatesEachPieceOfOneStream) {
    // The empty piece comes first, so the stream's header arrives in a packet that yields no data.
    // 16,385 is one byte more than 16 KiB, and the 70,000 bytes of noise added below make a longer
    // piece with varied content.
    std::vector<std::string> raw = {"", std::string(1, 'x'), std::string(16385, 'a')};
    std::string noise;
    for (int i = 0; i < 70000; ++i)
        noise.push_back(static_cast<char>((i * 7919) >> 3));
    raw.push_back(noise);
    const auto pieces = python_pieces(raw);
    if (pieces.empty()) GTEST_SKIP() << "no Python";
    ASSERT_EQ(pieces.size(), raw.size());
    // One inflater for all pieces, fed in order: a later piece may refer back to bytes of an
    // earlier one, so a fresh inflater for each piece could not read the stream.
    packet_inflater inflater;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Output that already holds bytes shows that inflate appends to it and does not replace
        // what was there.
        netbuf out = netbuf::from_string("kept");
        ASSERT_EQ(inflater.inflate(netbuf::from_string(pieces[i]),
                                   static_cast<int64_t>(raw[i].size()), out),
                  packet_inflater::result::ok)
            << i;
        EXPECT_EQ(out.to_string(), "kept" + raw[i]);
    }
}

// Compresses data as the next piece of z's stream and ends it with a sync flush, so the piece can
// be inflated without waiting for more. The caller sets z up and ends it. The buffer is
// compressBound plus 64 bytes for the flush, enough for a single deflate call; the unused tail is
// then cut off.
std::string deflate_piece(z_stream& z, const std::string& data) {
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    return out;
}

// The declared length must be met exactly. Against a claim of 1,024 bytes, 1,025 is an overrun and
// 1,023 is short data. A claim above the largest length is refused for its size, whatever the
// piece holds.
TEST(PacketInflater, StopsAtTheDeclaredLength) {
    struct case_t {
        const char* name;
        std::size_t raw;
        int64_t declared;
        packet_inflater::result expected;
    };
    // 64 MiB of zeros deflate to about 64 KiB: a bomb against a 1 KiB claim.
    const std::vector<case_t> cases = {
        {"bomb", std::size_t{64} << 20, 1024, packet_inflater::result::overrun},
        {"one byte more", 1025, 1024, packet_inflater::result::overrun},
        {"one byte less", 1023, 1024, packet_inflater::result::short_data},
        {"beyond the sender's largest", 10, max_data_length + 1, packet_inflater::result::too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
        const std::string piece = deflate_piece(z, std::string(c.raw, '\0'));
        deflateEnd(&z);
        packet_inflater inflater;
        netbuf out;
        EXPECT_EQ(inflater.inflate(netbuf::from_string(piece), c.declared, out), c.expected);
        // Holds for failures too: output must not grow past the claim before an overrun is
        // noticed, or the 64 MiB row would fill memory on its way to the right result.
        EXPECT_LE(out.size(), static_cast<std::size_t>(std::max<int64_t>(c.declared, 0)));
    }
    packet_inflater broken;
    netbuf out;
    EXPECT_EQ(broken.inflate(netbuf::from_string("not zlib at all"), 5, out),
              packet_inflater::result::bad_data);
    // A failure is final for its inflater: after bad data, even an empty piece that declares
    // nothing is refused. A new stream needs a new inflater.
    EXPECT_EQ(broken.inflate(netbuf::from_string(""), 0, out), packet_inflater::result::bad_data);
}

// The zlib header is read apart from the deflate data: it is accepted or
// refused exactly as zlib's inflate does, also when it comes split over two
// packets.
TEST(PacketInflater, ReadsTheZlibHeaderAsZlibDoes) {
    z_stream raw{};
    // Negative window bits make zlib write bare deflate data without its two-byte header, so each
    // header of the table can be put in front of the same body.
    ASSERT_EQ(deflateInit2(&raw, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    const std::string text = "hello, hello, hello";
    const std::string body = deflate_piece(raw, text);
    deflateEnd(&raw);
    // A header passes when the low four bits of its first byte are 8, the high four are at most 7,
    // the two bytes read as one big-endian number divide by 31, and bit 0x20 of the second is
    // clear. 0x789c is 30,876 = 31 * 996 and passes; 0x789d leaves 1; 0x88 asks for a window of
    // 2^16 bytes; 0xbb has the dictionary bit set.
    const std::vector<std::pair<const char*, std::string>> headers = {
        {"zlib's own", from_hex("789c")},         {"smallest window", from_hex("081d")},
        {"check bits wrong", from_hex("789d")},   {"not deflate", from_hex("7999")},
        {"window over 32 KiB", from_hex("881c")}, {"preset dictionary", from_hex("78bb")},
    };
    // Counts what zlib accepted. Comparing the two inflaters alone would also pass if the body
    // were broken and both refused every row.
    int accepted = 0;
    for (const auto& [name, header] : headers) {
        SCOPED_TRACE(name);
        const std::string stream = header + body;
        z_stream z{};
        ASSERT_EQ(inflateInit(&z), Z_OK);
        std::string out(text.size(), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        inflateEnd(&z);
        const bool zlib_accepts = rc == Z_OK && out == text;
        accepted += zlib_accepts ? 1 : 0;
        // A split of 1 puts only the first header byte in the first packet; a split of
        // stream.size() sends everything at once.
        for (const std::size_t split : {std::size_t{1}, stream.size()}) {
            packet_inflater inflater;
            netbuf got;
            // One header byte yields no output, so the first packet of a split stream declares 0
            // and the full length comes with the second. A bad header may be refused at either
            // packet: the second is sent only if the first passed, and the last result counts.
            auto first = inflater.inflate(netbuf::from_string(stream.substr(0, split)),
                                          split == 1 ? 0 : static_cast<int64_t>(text.size()), got);
            if (split == 1 && first == packet_inflater::result::ok)
                first = inflater.inflate(netbuf::from_string(stream.substr(1)),
                                         static_cast<int64_t>(text.size()), got);
            EXPECT_EQ(first == packet_inflater::result::ok, zlib_accepts) << "split " << split;
            if (zlib_accepts) {
                EXPECT_EQ(got.to_string(), text);
            }
        }
    }
    EXPECT_EQ(accepted, 2); // the two good headers; zlib refuses the rest
}

// --- CRC-32

TEST(Crc32, MatchesZlibAndChainsOverBlocks) {
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, so this line needs
    // neither zlib nor Python to be right.
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    std::string data;
    for (int i = 0; i < 100000; ++i)
        data.push_back(static_cast<char>(i * 31 + (i >> 7)));
    const auto expected = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Joins 40,000 and 60,000 bytes into one netbuf, so the checksum has to run on across the
    // join.
    netbuf whole = netbuf::from_string(data.substr(0, 40000));
    whole.append(netbuf::from_string(data.substr(40000)));
    EXPECT_EQ(crc32_update(0, whole), expected);
    // The result for the first 12,345 bytes is the starting value for the rest. Starting the
    // second part from 0 would give the checksum of that part alone.
    const uint32_t first = crc32_update(0, netbuf::from_string(data.substr(0, 12345)));
    EXPECT_EQ(crc32_update(first, netbuf::from_string(data.substr(12345))), expected);
}

TEST(Crc32, MatchesPythonOnRandomLengthsAndSplits) {
    // A fixed seed gives the same bytes and splits in every run, so a failure can be repeated.
    std::mt19937 gen(5);
    std::vector<std::string> messages;
    // Every length from 0 to 300 covers each possible remainder of a loop that takes several bytes
    // at a time. The three longer ones lie just off 4 KiB, 64 KiB and a million.
    for (std::size_t n = 0; n <= 300; ++n)
        messages.emplace_back(n, '\0');
    for (std::size_t n : {4095u, 65537u, 1000003u})
        messages.emplace_back(n, '\0');
    std::vector<std::string> in;
    for (auto& m : messages) {
        for (char& c : m)
            c = static_cast<char>(gen());
        in.push_back(to_hex(m));
    }
    const auto out = tarq_test::run_python("import sys, zlib\n"
                                           "for line in sys.stdin:\n"
                                           "    print(zlib.crc32(bytes.fromhex(line.strip())))\n",
                                           in);
    if (!out) GTEST_SKIP() << "no Python";
    ASSERT_EQ(out->size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        // Read as unsigned long because a checksum can reach 4,294,967,295, beyond what a 32-bit
        // signed int holds.
        const auto expected = static_cast<uint32_t>(std::stoul((*out)[i]));
        EXPECT_EQ(crc32_update(0, m.data(), m.size()), expected) << m.size() << " bytes";
        // Chained over random pieces, some empty, directly and as netbuf chunks.
        uint32_t chained = 0;
        netbuf pieces;
        for (std::size_t at = 0; at < m.size();) {
            // Pieces are 0 to 69 bytes long and cut to what is left. A length of 0 does not move
            // the position, so the loop goes round again after checking that an empty piece leaves
            // the checksum unchanged.
            const std::size_t n = std::min<std::size_t>(gen() % 70, m.size() - at);
            chained = crc32_update(chained, m.data() + at, n);
            pieces.append(netbuf::from_string(std::string_view(m).substr(at, n)));
            at += n;
        }
        // For the empty message the loop above never runs, and chained keeps its 0, which is also
        // the CRC-32 of no data.
        EXPECT_EQ(chained, expected) << m.size() << " bytes";
        EXPECT_EQ(crc32_update(0, pieces), expected) << m.size() << " bytes";
    }
}

} // namespace
