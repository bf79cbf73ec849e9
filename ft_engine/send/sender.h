// ft_impl::sender: the sending side of a transfer. It owns the item list,
// the file being read, the data read ahead and the compression; it reaches
// the peer, the status and the executor through its transfer's core, whose
// executor everything here runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "ft_engine/files/file.h"

namespace ft_impl {

class block_deflater;
class transfer_core;

class sender {
  public:
    explicit sender(transfer_core& core);
    ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    // The listing before the start (send/start_send.cpp).
    void add_path(const std::string& path);
    std::size_t item_count() const { return items_.size(); }

    // ---- the pump (send/send_pump.cpp) ----
    void send_start(std::string destination, std::string request_key);
    bool send_pump();
    void pump_step();
    void on_ack();
    // A sender's options wait for its start: before it, the peer knows no
    // transfer of that id.
    bool start_sent() const { return start_sent_; }
    // The current file's size for its "finish" event.
    uint64_t file_size() const { return file_size_; }
    void close_file() { send_file_.close(); }

    // ---- the receiver's resume questions (send/send_resume.cpp) ----
    void on_resume_offset(uint64_t offset);
    void on_md5_request(uint64_t length);

  private:
    bool next_item();
    bool fill_queue();
    std::size_t read_chunk() const;
    bool read_raw();
    bool read_batch();
    bool read_piece(netbuf& raw, std::size_t bytes, std::size_t chunk);
    void take_batch();
    bool send_queued();
    bool pace_step();

    transfer_core& core_;
    std::deque<std::string> items_;
    std::string base_folder_, last_listed_folder_;
    uint64_t file_size_ = 0, bytes_read_ = 0;
    uint64_t sequence_ = 0;
    uint32_t crc_ = 0;
    ft::file send_file_;
    bool start_sent_ = false;
    // A synchronisation or file-manager header waits for its answer.
    bool answer_pending_ = false;
    int64_t acks_before_answer_ = 0;
    std::unique_ptr<block_deflater> deflater_; // gone after a failure: later data goes raw
    // The current file's data read ahead, one entry per data packet; sent one
    // per pump step, all of it before the next item. Batches still deflating
    // keep their entries in deflating_ until the deflater hands them back.
    struct queued_data {
        netbuf raw, payload;
        bool compressed = false;
        bool ends_file = false;
        uint32_t crc = 0; // the file's running CRC-32 up to this packet's end
    };
    std::deque<queued_data> queued_;
    std::deque<std::vector<queued_data>> deflating_;
};

} // namespace ft_impl
