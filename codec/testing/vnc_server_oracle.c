/* libvncserver side of the RFB oracle (see vnc_oracle.h). */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include "codec/testing/vnc_oracle.h"

/* Runs libvncserver's rectangle encoders against one end of a socket pair and collects the bytes
   at the other. The drain thread appends what it reads to received and signals arrived;
   vnc_encoder_rect sends a rectangle, waits until received holds whole rectangles covering its
   area, and moves them to the caller. lock guards received and closed between the two threads.
   Bytes must be taken off completely after each call, since parsing starts at the front of
   received. */
struct vnc_encoder {
    rfbScreenInfoPtr screen;
    rfbClientPtr client;
    int peer;
    pthread_t reader;
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    vnc_bytes received;
    int closed;
};

/* Capacity starts at 65536 and doubles: 60000 bytes held plus 10000 new ones give 131072. If
   realloc fails, the old data and size stay valid. */
static int bytes_append(vnc_bytes* b, const unsigned char* data, size_t n) {
    if (b->size + n > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 65536;
        while (capacity < b->size + n)
            capacity *= 2;
        unsigned char* grown = realloc(b->data, capacity);
        if (!grown) return -1;
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, n);
    b->size += n;
    return 0;
}

void vnc_bytes_free(vnc_bytes* b) {
    free(b->data);
    b->data = NULL;
    b->size = b->capacity = 0;
}

/* Reading on its own thread keeps the library's writes from blocking once the socket buffer is
   full. */
static void* drain(void* arg) {
    struct vnc_encoder* e = arg;
    unsigned char buffer[65536];
    for (;;) {
        ssize_t n = read(e->peer, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        pthread_mutex_lock(&e->lock);
        if (n <= 0 || bytes_append(&e->received, buffer, (size_t)n) != 0) e->closed = 1;
        /* Signals on closing too, so a waiter does not sit out its deadline. */
        pthread_cond_broadcast(&e->arrived);
        pthread_mutex_unlock(&e->lock);
        if (e->closed) return NULL;
    }
}

static uint32_t be32(const unsigned char* p) {
    /* The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow
       a signed int. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Bytes of whole rectangles at p covering `area` pixels; 0 while more are to
 * come, -1 for an encoding it does not know. */
static long rects_length(const unsigned char* p, size_t n, long long area, int pixel_bytes) {
    size_t at = 0;
    long long covered = 0;
    /* The library may split one request, so rectangles are counted by area, not number. For 64 x
       64 at 4 bytes, two raw halves of 64 x 32 cover 2048 pixels each and take 12 + 8192 bytes
       each, 16408 in all. */
    while (covered < area) {
        /* A header is 12 bytes: x, y, w and h in two bytes each, then the encoding in four. at
           never passes n, so the subtraction cannot wrap. */
        if (n - at < 12) return 0;
        const long long w = p[at + 4] << 8 | p[at + 5], h = p[at + 6] << 8 | p[at + 7];
        const uint32_t encoding = be32(p + at + 8);
        at += 12;
        size_t length;
        if (encoding == rfbEncodingZRLE) {
            /* ZRLE data is preceded by its compressed length, whereas a raw length follows from
               the size and pixel format. */
            if (n - at < 4) return 0;
            length = be32(p + at);
            at += 4;
        } else if (encoding == rfbEncodingRaw) {
            length = (size_t)(w * h * pixel_bytes);
        } else {
            return -1;
        }
        if (n - at < length) return 0;
        at += length;
        covered += w * h;
    }
    return (long)at;
}

/* Waits for the rectangles of one call; -1 after ten seconds without them. */
static long wait_for_rects(struct vnc_encoder* e, long long area) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    /* pthread_cond_timedwait takes an absolute time, so this one deadline covers all wake-ups
       together. */
    until.tv_sec += 10;
    long length = 0;
    pthread_mutex_lock(&e->lock);
    /* Parses again from the front after each wake-up, under the lock because drain may move the
       buffer. An unknown encoding gives -1, which ends the wait as well. */
    while ((length = rects_length(e->received.data, e->received.size, area,
                                  e->client->format.bitsPerPixel / 8)) == 0 &&
           !e->closed) {
        if (pthread_cond_timedwait(&e->arrived, &e->lock, &until) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&e->lock);
    return length > 0 ? length : -1;
}

/* n must not exceed what has been received. With 100 bytes held and 60 taken, the last 40 move to
   the front; a null out discards the 60. */
static void take_front(struct vnc_encoder* e, size_t n, vnc_bytes* out) {
    pthread_mutex_lock(&e->lock);
    if (out) bytes_append(out, e->received.data, n);
    memmove(e->received.data, e->received.data + n, e->received.size - n);
    e->received.size -= n;
    pthread_mutex_unlock(&e->lock);
}

vnc_encoder* vnc_encoder_open(const uint32_t* frame, int width, int height, const vnc_format* f) {
    /* Zeroed fields let the fail path call vnc_encoder_close at any stage. */
    struct vnc_encoder* e = calloc(1, sizeof *e);
    if (!e) return NULL;
    int argc = 1;
    char* argv[] = {"vnc_oracle", NULL};
    rfbLogEnable(getenv("VNC_ORACLE_LOG") != NULL);
    e->screen = rfbGetScreen(&argc, argv, width, height, 8, 3, 4);
    e->screen->frameBuffer = (char*)frame;
    /* The shifts match 0x00RRGGBB: red in bits 16 to 23, green in 8 to 15, blue in 0 to 7. */
    e->screen->serverFormat.redShift = 16;
    e->screen->serverFormat.greenShift = 8;
    e->screen->serverFormat.blueShift = 0;
    pthread_mutex_init(&e->lock, NULL);
    pthread_cond_init(&e->arrived, NULL);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) goto fail;
    e->peer = pair[1];
    /* The reader runs before the client exists, because rfbNewClient already writes to the socket. */
    pthread_create(&e->reader, NULL, drain, e);
    e->client = rfbNewClient(e->screen, pair[0]);
    if (!e->client) goto fail;
    /* Drop the protocol version the new client sends. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&e->lock);
    while (e->received.size < sz_rfbProtocolVersionMsg && !e->closed)
        if (pthread_cond_timedwait(&e->arrived, &e->lock, &until) == ETIMEDOUT) break;
    pthread_mutex_unlock(&e->lock);
    /* Left in place, these bytes would be parsed as the header of the first rectangle. */
    take_front(e, sz_rfbProtocolVersionMsg, NULL);

    rfbPixelFormat* pf = &e->client->format;
    pf->bitsPerPixel = (uint8_t)f->bits_per_pixel;
    pf->depth = (uint8_t)f->depth;
    pf->bigEndian = (uint8_t)f->big_endian;
    pf->trueColour = (uint8_t)f->true_colour;
    pf->redMax = (uint16_t)f->red_max;
    pf->greenMax = (uint16_t)f->green_max;
    pf->blueMax = (uint16_t)f->blue_max;
    pf->redShift = (uint8_t)f->red_shift;
    pf->greenShift = (uint8_t)f->green_shift;
    pf->blueShift = (uint8_t)f->blue_shift;
    /* The translation is picked from the client's format, so the fields above have to be set
       first. */
    if (!rfbSetTranslateFunction(e->client)) goto fail;
    return e;
fail:
    vnc_encoder_close(e);
    return NULL;
}

int vnc_encoder_rect(vnc_encoder* e, int encoding, int x, int y, int w, int h, vnc_bytes* out) {
    rfbBool ok;
    /* The ZRLE writer labels its rectangles with the negotiated encoding. */
    e->client->preferredEncoding = encoding;
    if (encoding == rfbEncodingZRLE)
        ok = rfbSendRectEncodingZRLE(e->client, x, y, w, h);
    else if (encoding == rfbEncodingRaw)
        ok = rfbSendRectEncodingRaw(e->client, x, y, w, h);
    else
        return -1;
    /* The encoders gather output in an update buffer; without this flush its tail would not reach
       drain and the wait would time out. */
    if (!ok || !rfbSendUpdateBuf(e->client)) return -1;
    /* w and h must be positive: with an area of 0 no length is ever found and the call fails after
       the wait. */
    const long length = wait_for_rects(e, (long long)w * h);
    if (length < 0) return -1;
    take_front(e, (size_t)length, out);
    return 0;
}

void vnc_encoder_close(vnc_encoder* e) {
    if (!e) return;
    /* Order matters: the client goes first, then the peer is shut down so that drain's read ends,
       and the thread is joined before its descriptor, buffer and lock are released. */
    if (e->client) rfbClientConnectionGone(e->client); /* closes its end of the pair */
    if (e->peer > 0) {
        shutdown(e->peer, SHUT_RDWR);
        pthread_join(e->reader, NULL);
        close(e->peer);
    }
    if (e->screen) {
        /* The frame belongs to the caller, so the screen lets go of it before cleanup. */
        e->screen->frameBuffer = NULL;
        rfbScreenCleanup(e->screen);
    }
    vnc_bytes_free(&e->received);
    pthread_cond_destroy(&e->arrived);
    pthread_mutex_destroy(&e->lock);
    free(e);
}
