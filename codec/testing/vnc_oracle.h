/* A small C harness around the standard RFB implementation (libvncserver
 * and libvncclient), the outside oracle of the codec tests and benchmarks:
 * libvncserver's encoders write rectangles of a frame as a client of a given
 * pixel format would receive them, and libvncclient's decoders turn server
 * messages into its frame buffer. Neither touches a network: the server
 * writes into a socket pair drained by a thread, the client reads messages
 * from memory through its recording-playback input. */
#ifndef VASK_TEST_VNC_ORACLE_H
#define VASK_TEST_VNC_ORACLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vnc_format {
    int bits_per_pixel;
    int depth;
    int big_endian;
    int true_colour;
    int red_max, green_max, blue_max;
    int red_shift, green_shift, blue_shift;
} vnc_format;

typedef struct vnc_bytes {
    unsigned char* data;
    size_t size;
    size_t capacity;
} vnc_bytes;

void vnc_bytes_free(vnc_bytes* bytes);

/* libvncserver over a 32-bit frame of 0x00RRGGBB pixels (little-endian,
 * rows packed), which must live as long as the encoder. */
typedef struct vnc_encoder vnc_encoder;
vnc_encoder* vnc_encoder_open(const uint32_t* frame, int width, int height,
                              const vnc_format* client);
/* Appends to out the rectangles (headers and payloads, as on the wire) that
 * libvncserver writes for one rectangle in `encoding` (0 Raw, 16 ZRLE); its
 * ZRLE stream continues from the previous call. 0 on success. */
int vnc_encoder_rect(vnc_encoder* encoder, int encoding, int x, int y, int w, int h,
                     vnc_bytes* out);
void vnc_encoder_close(vnc_encoder* encoder);

typedef struct vnc_decoder vnc_decoder;
vnc_decoder* vnc_decoder_open(int width, int height, const vnc_format* format);
/* Hands one whole server message to libvncclient; 0 when it was handled. */
int vnc_decoder_message(vnc_decoder* decoder, const unsigned char* message, size_t size);
/* Starts the ZRLE inflate stream anew, as for a new connection. */
void vnc_decoder_reset_stream(vnc_decoder* decoder);
/* width x height pixels in the decoder's format. */
const unsigned char* vnc_decoder_frame(const vnc_decoder* decoder);
void vnc_decoder_close(vnc_decoder* decoder);

#ifdef __cplusplus
}
#endif

#endif
