/* Frame sending: one RemoteFX surface-bits update per frame-ready event
 * (several, between a frame's begin and end markers, for a frame larger
 * than every client takes in one update),
 * the sending statistics, the per-frame log and the replay of a recording. */
#include "tv_peer.h"

#include "talvern_log.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <freerdp/utils/pcap.h>

// The window in milliseconds decides when a report is due, and the one in seconds is the divisor
// of its rates. Change both together.
#define TV_STATS_WINDOW_MS 60000
#define TV_STATS_WINDOW_S 60
// The file is emptied once it holds 120 lines or more, before the next line is appended.
#define TV_STATS_MAX_LINES 119
// Counted in frames offered to send_frame, not in time: 100 are held back and the 101st is sent.
#define TV_CLIENT_READY_WAIT 100

char *tv_pcap_file = NULL;

static UINT64 time_of_day_ms(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return (UINT64)now.tv_sec * 1000u + (UINT64)now.tv_usec / 1000u;
}

// The statistics read time only through this pointer, so another clock can be put in its place. It
// must return milliseconds.
UINT64 (*tv_peer_stats_clock)(void) = time_of_day_ms;

// Shared by the whole process, so the first-frame log line appears once and not once per
// connection.
static int first_frame_sent;

const char *tv_frame_type_name(int type)
{
    switch (type) {
    case TV_FRAME_FULL:
        return "Full";
    case TV_FRAME_PARTIAL_START:
        return "Partial_Start";
    case TV_FRAME_PARTIAL:
        return "Partial";
    case TV_FRAME_PARTIAL_END:
        return "Partial_End";
    default:
        return "unknown";
    }
}

static int completes_frame(int type)
{
    // A frame delivered in pieces counts once, at its last piece: a start, a middle and an end
    // piece make three messages but one frame.
    return type == TV_FRAME_FULL || type == TV_FRAME_PARTIAL_END;
}

void tv_peer_stream_init(tv_peer_context *context)
{
    // Only rewinds; the buffer is reused, so what an earlier frame left there is overwritten by
    // the next one composed.
    Stream_SetPosition(context->s, 0);
}

static void frame_marker(freerdp_peer *peer, UINT32 action)
{
    tv_peer_context *context = (tv_peer_context *)peer->context;
    SURFACE_FRAME_MARKER marker;
    marker.frameAction = action;
    marker.frameId = context->frame_id;
    peer->update->SurfaceFrameMarker(peer->context, &marker);
}

void tv_peer_begin_frame(freerdp_peer *peer)
{
    frame_marker(peer, SURFACECMD_FRAMEACTION_BEGIN);
}

void tv_peer_end_frame(freerdp_peer *peer)
{
    // The number moves on only after the end marker has gone out, so both markers of a frame carry
    // the same id.
    frame_marker(peer, SURFACECMD_FRAMEACTION_END);
    ((tv_peer_context *)peer->context)->frame_id++;
}

/* Lines of the statistics file, as "wc -l" counts them. */
static int stats_file_lines(void)
{
    FILE *count = popen("wc -l /tmp/frame_stats |awk '{print $1}'", "r");
    if (!count)
        return 0;
    // Reads at most three digits, leaving room for the terminating zero. With no output, as when
    // the file does not exist yet, the text is empty and the count is 0.
    char text[4] = {0};
    size_t n = fread(text, 1, 3, count);
    pclose(count);
    text[n] = 0;
    return atoi(text);
}

void tv_peer_calculate_average_bitrate(tv_peer_context *context, UINT32 bytes, UINT32 tiles)
{
    // The totals keep running and are not reset by a report; each report works from their
    // difference to the values saved at the previous one. The frame type must already be set in
    // the context.
    tv_peer_stats *stats = &context->stats;
    stats->bytes += bytes;
    stats->tiles += tiles;
    stats->messages++;
    if (completes_frame(context->frame_type))
        stats->frames++;

    /* The report time starts at 0, so the first message reports at once. */
    UINT64 now = tv_peer_stats_clock();
    if (now - stats->report_time <= TV_STATS_WINDOW_MS)
        return;

    // For example, 1800 messages and 1500 completed frames since the last report give 30.00
    // messages and 25.00 frames per second.
    UINT32 messages = stats->messages - stats->last_messages;
    stats->bytes_per_second = (float)(stats->bytes - stats->last_bytes) / TV_STATS_WINDOW_S;
    stats->messages_per_second = (float)messages / TV_STATS_WINDOW_S;
    stats->frames_per_second = (float)(stats->frames - stats->last_frames) / TV_STATS_WINDOW_S;
    stats->tiles_per_message = messages ? (float)(stats->tiles - stats->last_tiles) / (float)messages : -1.0f;
    if (!context->settings->log_data) {
        // The fraction is dropped: 150 lost frames give 2 per second, and 59 give 0. The counter
        // is cleared right after reading so that the next window starts afresh. With log_data on,
        // it is neither read nor cleared.
        stats->dropped_per_second = (INT16)(fpga_get_dropped_frame_count(context->rfx_context) / TV_STATS_WINDOW_S);
        fpga_clear_dropped_frame_count(context->rfx_context);
    }
    // Becomes 1 when the window's byte rate exceeds the configured limit and keeps its value until
    // the next report.
    __atomic_store_n(&context->mouse_throttle, stats->bytes_per_second > (float)context->settings->mouse_throttle,
                     __ATOMIC_SEQ_CST);

    char line[256];
    snprintf(line, sizeof line, "rfxfps=%2.2f fps=%2.2f Bps=%2.2f avgTPF=%2.2f avgTSz=%2.2f DF per sec= %d, bad=%d\n",
             stats->frames_per_second, stats->messages_per_second, stats->bytes_per_second, stats->tiles_per_message,
             (double)context->rfx_context->capture.average_tile_size, stats->dropped_per_second, context->bad_frames);
    fputs(line, stdout);
    fflush(stdout);
    if (stats_file_lines() > TV_STATS_MAX_LINES) {
        fprintf(stderr, "Line Count = 240 - Deleting /tmp/frame_stats \n");
        if (system("> /tmp/frame_stats") != 0)
            fprintf(stderr, "Cannot empty %s\n", TV_FRAME_STATS_FILE);
    }
    FILE *file = fopen(TV_FRAME_STATS_FILE, "a");
    if (file) {
        fputs(line, file);
        fclose(file);
    } else {
        printf("Error: Can't open /tmp/frame_stats for Writing ............\n");
    }

    // Must come after the rates are worked out, because these saved values are what the next
    // window subtracts.
    stats->last_bytes = stats->bytes;
    stats->last_tiles = stats->tiles;
    stats->last_messages = stats->messages;
    stats->last_frames = stats->frames;
    // The tile size figures are not running totals, so they are zeroed here to make the next
    // average cover its own window only.
    context->rfx_context->capture.average_tile_size = 0;
    context->rfx_context->capture.tile_size_total = 0;
    context->rfx_context->capture.tile_size_count = 0;
    stats->dropped_per_second = 0;
    stats->report_time = now;
}

/* Sends the frame's messages that the output stream holds (`messages`,
 * ending where the encoder says), one update each. */
static void send_messages(freerdp_peer *peer, tv_peer_context *context, const SURFACE_BITS_COMMAND *command,
                          size_t messages)
{
    // A single message travels without frame markers.
    if (messages < 2) {
        peer->update->SurfaceBits(peer->context, command);
        return;
    }
    const size_t *ends = context->rfx_context->message_ends;
    // Each part keeps the command's codec, size and destination; only the data pointer and length
    // are replaced.
    SURFACE_BITS_COMMAND part = *command;
    tv_peer_begin_frame(peer);
    // The ends are offsets from the start of the stream, not lengths. With ends of 1000 and 1800,
    // the parts are bytes 0 to 999 and 1000 to 1799, with lengths 1000 and 800. The step sets
    // `start` to the end of the part just sent before moving on.
    for (size_t m = 0, start = 0; m < messages; start = ends[m++]) {
        part.bmp.bitmapData = command->bmp.bitmapData + start;
        part.bmp.bitmapDataLength = (UINT32)(ends[m] - start);
        peer->update->SurfaceBits(peer->context, &part);
    }
    tv_peer_end_frame(peer);
}

/* Sends the frame of the output stream once the client can take it. */
static void send_frame(freerdp_peer *peer, tv_peer_context *context, SURFACE_BITS_COMMAND *command,
                       size_t messages, int all_tiles_requests, int repeats)
{
    // Either flag is enough to go on. A frame that stops at this or the next two checks is
    // dropped, not kept for later.
    if (!peer->activated && !__atomic_load_n(&context->activated, __ATOMIC_SEQ_CST))
        return;
    if (!peer->settings || !__atomic_load_n(&context->activations, __ATOMIC_SEQ_CST)) {
        printf("Waiting for capability exchange to complete\n");
        return;
    }
    if (!__atomic_load_n(&context->client_ready, __ATOMIC_SEQ_CST)) {
        if (++context->client_ready_wait <= TV_CLIENT_READY_WAIT)
            return;
        // After the wait the client is taken as ready, so later frames pass without counting until
        // something clears the flag.
        __atomic_store_n(&context->client_ready, 1, __ATOMIC_SEQ_CST);
        printf("[] [] [] Timed out Waiting for client ready [] [] []\n");
    }
    /* Each pause has its own wait. */
    context->client_ready_wait = 0;
    // Reported only past all the checks, so a frame that was held back is not noted as a repeat.
    if (repeats)
        peer_frame_repeats_picture(peer);
    send_messages(peer, context, command, messages);
    if (!first_frame_sent) {
        first_frame_sent = 1;
        tv_syslog(LOG_INFO, "Sent first frame......size %d", (int)command->bmp.bitmapDataLength);
    }
    /* The whole picture asked for is sent once a frame brings the codec's
     * header blocks (the composer adds them only to a frame of all tiles: one
     * captured before the request has only the changed ones). A request
     * made after this frame was composed is still to be served. */
    const BYTE *data = command->bmp.bitmapData;
    // The length test comes before the two bytes are read, as an update may be empty or carry a
    // single byte.
    const int whole = data && command->bmp.bitmapDataLength >= 2 && data[0] == 0xC0 && data[1] == 0xCC;
    if (whole && fpga_is_all_tiles_mode_set(context->rfx_context) &&
        __atomic_load_n(&context->all_tiles_requests, __ATOMIC_SEQ_CST) == all_tiles_requests)
        fpga_unset_all_tiles_mode(context->rfx_context);
}

int tv_peer_process_tiles(freerdp_peer *peer, int first_tile, int tile_count)
{
    // Expects the frame number, frame type and frame source to be set in the context beforehand.
    // Returns -1 when there is no picture size or when reading or composing fails. A 0 does not
    // prove that anything was sent, since send_frame may have held the frame back.
    tv_peer_context *context = (tv_peer_context *)peer->context;
    TV_RFX_CONTEXT *rfx = context->rfx_context;
    tv_settings *settings = context->settings;
    tv_logger *logger = settings->log_data ? settings->logger : NULL;
    if (rfx->width == 0 || rfx->height == 0)
        return -1;

    // Taken before any part of the frame is read. If the count is 4 here and 5 after sending, a
    // request came in meanwhile, and send_frame leaves the all-tiles mode on for the next frame.
    int all_tiles_requests = __atomic_load_n(&context->all_tiles_requests, __ATOMIC_SEQ_CST);
    tv_peer_stream_init(context);
    SURFACE_BITS_COMMAND command;
    memset(&command, 0, sizeof command);
    command.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
    command.bmp.bpp = 32;
    /* The codec number the client was given for RemoteFX. */
    command.bmp.codecID = (UINT16)peer->settings->RemoteFxCodecId;
    command.bmp.width = (UINT16)rfx->width;
    command.bmp.height = (UINT16)rfx->height;
    command.destLeft = 0;
    command.destTop = 0;
    // The destination is the whole picture even when only a few tiles changed.
    command.destRight = rfx->width;
    command.destBottom = rfx->height;
    RFX_RECT rect = {0, 0, (UINT16)rfx->width, (UINT16)rfx->height};

    int headers = 0, repeats = 0;
    // Stays 1 when nothing is composed, as with another frame source or a bad buffer number. The
    // stream is then empty and send_frame gets a command of length 0.
    size_t messages = 1;
    if (context->frame_source == TV_FRAME_SOURCE_FPGA) {
        // The header reader fills this stream and the composer takes the tile headers from it, so
        // it has to start at the beginning for each frame.
        Stream_SetPosition(context->header_stream, 0);
        if (context->frame_number < 0 || context->frame_number >= TV_FRAME_BUFFERS) {
            /* No such frame buffer: nothing of it reaches the capture. */
            tv_syslog(LOG_ERR, "Got event for frame %d but %d tile changes were indicated\n", context->frame_number,
                      tile_count);
        } else {
            headers = fpga_read_n_tile_headers(rfx, context->frame_number, context->header_stream, first_tile,
                                               tile_count);
            repeats = fpga_frame_repeats_picture(rfx, context->frame_number);
            // Cleared before the headers are checked, so the count does not linger when reading
            // them failed.
            fpga_clear_changed_tile_count(rfx, context->frame_number);
            if (headers < 1) {
                tv_syslog(LOG_ERR, "Error in %s: reading tile headers\n", __func__);
                return -1;
            }
            if (logger)
                tv_log(logger, " %d ", headers);
            /* Every update within what each client of the stream takes. */
            rfx->message_limit = peer_frame_part_limit(peer);
            if (rfx_compose_message_rdvh_from_list(rfx, context->s, &rect, 1, headers, context->frame_number,
                                                   context->header_stream, context->work_stream) == -1) {
                tv_syslog(LOG_ERR, "Error in %s: Composing RFX message\n", __func__);
                return -1;
            }
            context->composed_time = tv_log_get_mstime();
            // The composer may have split the frame to keep to the limit; this is the number of
            // parts whose ends send_messages will follow.
            messages = rfx->messages;
        }
    }
    UINT32 size = (UINT32)Stream_GetPosition(context->s);
    command.bmp.bitmapData = Stream_Buffer(context->s);
    // Covers all parts together. The statistics below therefore count the whole frame as one
    // message, and they count it even if send_frame then holds it back.
    command.bmp.bitmapDataLength = size;
    tv_peer_calculate_average_bitrate(context, size, (UINT32)(headers > 0 ? headers : 0));
    context->stats_time = tv_log_get_mstime();
    sched_yield();

    send_frame(peer, context, &command, messages, all_tiles_requests, repeats);
    context->sent_time = tv_log_get_mstime();
    if (logger)
        tv_log(logger, " %u %u %u %u %s\n", context->composed_time, context->stats_time, context->sent_time, size,
               tv_frame_type_name(context->frame_type));
    return 0;
}

void tv_peer_dump_rfx(freerdp_peer *peer, tv_peer_context *context)
{
    // Plays the whole recording on the calling thread and returns at its end, or earlier at the
    // first record that cannot be read.
    rdpUpdate *update = peer->update;
    rdpPcap *pcap = pcap_open(tv_pcap_file, FALSE);
    if (!pcap) {
        tv_syslog(LOG_ERR, "Cannot open the replay file %s\n", tv_pcap_file);
        return;
    }
    update->pcap_rfx = pcap;
    wStream *s = Stream_New(NULL, 512);
    pcap_record record;
    memset(&record, 0, sizeof record);
    UINT32 base_sec = 0, base_usec = 0;
    int first = 1;
    while (s && pcap_has_next_record(pcap)) {
        if (!pcap_get_next_record_header(pcap, &record))
            break;
        // Has to come before the buffer address is taken, because growing the stream may move its
        // buffer.
        if (!Stream_EnsureCapacity(s, record.length))
            break;
        record.data = Stream_Buffer(s);
        if (!pcap_get_next_record_content(pcap, &record))
            break;
        // Rewinding and setting the length limits the reader to this record; a longer one before
        // it may have left bytes further on in the buffer.
        Stream_SetPosition(s, 0);
        Stream_SetLength(s, record.length);
        if (context->settings->pcap_realtime) {
            if (first) {
                base_sec = record.header.ts_sec;
                base_usec = record.header.ts_usec;
                first = 0;
            } else {
                INT64 sec = (INT64)record.header.ts_sec - base_sec;
                INT64 usec = (INT64)record.header.ts_usec - base_usec;
                // A record older than the one before it ends the replay. Past this check, a
                // negative microsecond part implies at least one whole second, so the borrow below
                // cannot make `sec` negative.
                if (sec < 0 || (sec == 0 && usec < 0)) {
                    tv_syslog(LOG_ERR, "Invalid time stamp detected.\n");
                    break;
                }
                // From 10 s 900000 us to 12 s 100000 us the differences are 2 s and -800000 us;
                // borrowing one second turns them into 1 s and 200000 us.
                if (usec < 0) {
                    sec--;
                    usec += 1000000;
                }
                // The base moves along with each record, so every pause is the gap to the previous
                // record and not the time since the start.
                base_sec = record.header.ts_sec;
                base_usec = record.header.ts_usec;
                if (sec > 0)
                    sleep((unsigned)sec);
                usleep((useconds_t)usec);
            }
        }
        update->SurfaceCommand(peer->context, s);
    }
    Stream_Free(s, TRUE);
    // Taken out of the update before closing, so that it does not keep pointing to a closed
    // recording.
    update->pcap_rfx = NULL;
    pcap_close(pcap);
}
