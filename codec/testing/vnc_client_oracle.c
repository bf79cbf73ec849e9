/* libvncclient side of the RFB oracle (see vnc_oracle.h). Messages reach
 * the client through its recording playback: a file of messages, each after
 * a timestamp, here a zero one in memory. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <rfb/rfbclient.h>

#include "codec/testing/vnc_oracle.h"

/* Decodes server messages one at a time into a frame buffer held by a client that never connects.
   vnc_decoder_open sets the pixel format and playback mode, vnc_decoder_message wraps a message as
   a one-entry recording and runs the library's handler on it, and vnc_decoder_frame exposes the
   result until vnc_decoder_close. The inflate stream and the frame carry over between messages, so
   their order matters. */
struct vnc_decoder {
    rfbClient* client;
    unsigned char* record;
    size_t record_capacity;
};

vnc_decoder* vnc_decoder_open(int width, int height, const vnc_format* f) {
    struct vnc_decoder* d = calloc(1, sizeof *d);
    if (!d) return NULL;
    rfbEnableClientLogging = FALSE;
    d->client = rfbGetClient(8, 3, 4);
    rfbClient* c = d->client;
    c->width = width;
    c->height = height;
    c->format.bitsPerPixel = (uint8_t)f->bits_per_pixel;
    c->format.depth = (uint8_t)f->depth;
    c->format.bigEndian = (uint8_t)f->big_endian;
    c->format.trueColour = (uint8_t)f->true_colour;
    c->format.redMax = (uint16_t)f->red_max;
    c->format.greenMax = (uint16_t)f->green_max;
    c->format.blueMax = (uint16_t)f->blue_max;
    c->format.redShift = (uint8_t)f->red_shift;
    c->format.greenShift = (uint8_t)f->green_shift;
    c->format.blueShift = (uint8_t)f->blue_shift;
    c->si.format = c->format; /* as if the server's own format were the client's */
    c->frameBuffer = calloc((size_t)width * height, (size_t)f->bits_per_pixel / 8);
    /* Port -1 is how libvncclient knows to read from vncRec->file instead of a socket. */
    c->serverPort = -1;
    c->vncRec = calloc(1, sizeof(rfbVNCRec));
    /* The decoder was zeroed by calloc, so close can release it half built. */
    if (!c->frameBuffer || !c->vncRec) {
        vnc_decoder_close(d);
        return NULL;
    }
    c->vncRec->doNotSleep = TRUE;
    return d;
}

int vnc_decoder_message(vnc_decoder* d, const unsigned char* message, size_t size) {
    const size_t stamp = sizeof(struct timeval);
    /* The buffer grows to the largest message so far and is reused for shorter ones. */
    if (stamp + size > d->record_capacity) {
        unsigned char* grown = realloc(d->record, stamp + size);
        if (!grown) return -1;
        d->record = grown;
        d->record_capacity = stamp + size;
    }
    memset(d->record, 0, stamp);
    memcpy(d->record + stamp, message, size);
    /* A fresh stream per message starts reading at the timestamp; a message cut short runs into
       its end and fails. */
    FILE* in = fmemopen(d->record, stamp + size, "rb");
    if (!in) return -1;
    d->client->vncRec->file = in;
    const rfbBool ok = HandleRFBServerMessage(d->client);
    fclose(in);
    d->client->vncRec->file = NULL;
    return ok ? 0 : -1;
}

void vnc_decoder_reset_stream(vnc_decoder* d) {
    /* With the flag cleared, the next ZRLE rectangle initialises a new stream. */
    if (d->client->decompStreamInited) {
        inflateEnd(&d->client->decompStream);
        d->client->decompStreamInited = FALSE;
    }
}

const unsigned char* vnc_decoder_frame(const vnc_decoder* d) {
    return d->client->frameBuffer;
}

void vnc_decoder_close(vnc_decoder* d) {
    if (!d) return;
    if (d->client) {
        /* Both blocks were allocated here, so they are freed here and their pointers cleared
           before the library's cleanup runs. */
        free(d->client->vncRec);
        d->client->vncRec = NULL;
        free(d->client->frameBuffer);
        d->client->frameBuffer = NULL;
        rfbClientCleanup(d->client);
    }
    free(d->record);
    free(d);
}
