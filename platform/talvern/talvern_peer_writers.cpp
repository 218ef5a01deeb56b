/* The peer layer's data path: each client's writer thread, the primary's
 * frames passed on to its secondaries, frames skipped by a slow client and
 * the catch-up frames of all tiles (see talvern_peer.h; the progress bounds
 * that end a client that takes nothing are in talvern_peer.cpp). */
#include "talvern_peer_internal.h"
#include "talvern_log.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

using namespace talvern_peer_detail;

namespace talvern_peer_detail {

picture_change change_of(const write_item &frame, UINT64 shown)
{
    if (frame.shows && frame.shows == shown)
        return {false, shown};
    const bool whole = frame.headers || frame.applies_to == shown;
    return {true, whole ? frame.shows : 0};
}

/* Stops a writer's writing to a client that is being ended, and drops
 * what it had queued. */
void halt_writer(client_writer *writer)
{
    if (!writer)
        return;
    pthread_mutex_lock(&writer->lock);
    writer->stop = true;
    writer->queue.clear();
    writer->bytes = 0;
    pthread_cond_signal(&writer->wake);
    pthread_mutex_unlock(&writer->lock);
}

/* Writes a frame's messages to the writer's client, between its markers
 * when it has them; whether all were written. A message the library
 * refuses (larger than the client takes) ends it but for its end marker:
 * those after it may need what it brought. */
static bool write_frame(client_writer *writer, const write_item &item)
{
    freerdp_peer *peer = writer->peer;
    if (!writer->surface_bits || (item.framed && !writer->frame_marker))
        return false;
    SURFACE_FRAME_MARKER marker = item.marker;
    marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
    if (item.framed && !writer->frame_marker(peer->context, &marker))
        return false;
    bool written = true;
    for (const frame_part &part : *item.parts) {
        SURFACE_BITS_COMMAND bits = part.bits;
        bits.bmp.codecID = (UINT16)peer->settings->RemoteFxCodecId;
        /* RemoteFX is entropy-coded already: the bulk compressor would
         * spend the writer's time for next to nothing. */
        bits.skipCompression = TRUE;
        bits.bmp.bitmapData = const_cast<BYTE *>(part.data.data());
        if (!(written = writer->surface_bits(peer->context, &bits)))
            break;
    }
    marker.frameAction = SURFACECMD_FRAMEACTION_END;
    return (!item.framed || writer->frame_marker(peer->context, &marker)) && written;
}

/* Hands one item to the library for the writer's client; in the writer's
 * thread. Whether it was written (the library took it). */
bool send_item(client_writer *writer, write_item &item)
{
    freerdp_peer *peer = writer->peer;
    if (!peer->context || !peer->settings || !peer->update)
        return false;
    switch (item.kind) {
    case write_item::SURFACE_BITS:
        return write_frame(writer, item);
    case write_item::FRAME_MARKER:
        return writer->frame_marker && writer->frame_marker(peer->context, &item.marker);
    case write_item::INDICATORS:
        /* A client re-activating meanwhile is written the host's LEDs as it
         * is served again. */
        if (!served(peer))
            return true;
        return peer->update->SetKeyboardIndicators &&
               peer->update->SetKeyboardIndicators(peer->context, item.indicators);
    case write_item::RESIZE: {
        pthread_mutex_lock(&registry_lock);
        entry *e = find(peer);
        const UINT32 width = e ? e->due_width : 0, height = e ? e->due_height : 0;
        pthread_mutex_unlock(&registry_lock);
        return !width || !height || write_resize(peer, width, height);
    }
    }
    return false;
}

/* Whether the primary's writer is to ask for a frame of all tiles now: one
 * is due, and none was asked for within TV_PEER_CATCH_UP_INTERVAL_MS (one
 * asked for sooner waits, and then serves every client waiting for one).
 * With writer->lock held. */
bool take_ask(client_writer *writer, INT64 now)
{
    if (!writer->ask_due || now - writer->asked_at < TV_PEER_CATCH_UP_INTERVAL_MS)
        return false;
    writer->ask_due = false;
    writer->asked_at = now;
    return true;
}

/* A client of `primary`'s stream skipped frames and waits for a whole
 * picture: one is asked for through the primary's refresh hook, now or once
 * the interval since the last has passed (its writer asks then). Without
 * the library's locks, from a thread the primary outlives. */
void ask_whole(freerdp_peer *primary)
{
    tv_peer_hook refresh = nullptr;
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p && p->writer) {
        pthread_mutex_lock(&p->writer->lock);
        p->writer->ask_due = true;
        if (take_ask(p->writer, monotonic_ms()))
            refresh = p->refresh;
        else
            pthread_cond_signal(&p->writer->wake);
        pthread_mutex_unlock(&p->writer->lock);
    }
    pthread_mutex_unlock(&registry_lock);
    if (refresh)
        refresh(primary);
}

/* The whole picture a skipping secondary waited for is written: it is
 * caught up, or, when frames passed it by meanwhile, asks the primary for
 * another (so whole pictures come at the pace of the slowest secondary).
 * In the writer's thread, without the library's locks. */
void caught_up(client_writer *writer)
{
    freerdp_peer *primary = nullptr;
    pthread_mutex_lock(&registry_lock);
    entry *e = find(writer->peer);
    if (e && e->catch_up == SENDING) {
        e->catch_up = e->missed_change ? ASKED : CAUGHT_UP;
        if (e->missed_change) {
            e->has_headers = false;
            e->shows = 0;
            primary = e->primary;
        }
        e->missed_change = false;
    }
    pthread_mutex_unlock(&registry_lock);
    /* A secondary holds its primary: it is there until the secondary (whose
     * writer this is) has been freed; the primary's writer is joined
     * before the primary is freed. */
    if (primary)
        ask_whole(primary);
}

/* Whether the connection on `sockfd` is gone: closed here, or closed or
 * reset by the client (one killed in the middle of a write resets it). */
static bool connection_lost(int sockfd)
{
    if (sockfd <= 0)
        return true;
    struct pollfd p = {sockfd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

/* A frame not written to the writer's client. When its connection broke,
 * the client is ended as a lost connection is (nothing is asked for a
 * client that is gone). Otherwise the library refused an update larger
 * than the client takes: its decoder may lack the codec's header blocks
 * that frame brought, and its picture what the frame changed. Its
 * unstarted frames go, it is passed no frame until one that brings the
 * header blocks, and a whole picture is asked for, as for a client that
 * skipped frames; the first time for each client, the log says so. Nothing
 * of this for a client being ended. In the writer's thread, without the
 * library's locks. */
void not_delivered(client_writer *writer, const write_item &item)
{
    freerdp_peer *primary = nullptr;
    bool say = false;
    UINT32 takes = 0;
    pthread_mutex_lock(&registry_lock);
    entry *e = find(writer->peer);
    if (e && !e->ended && !e->going && connection_lost(writer->peer->sockfd)) {
        end_connection(writer->peer, e);
    } else if (e && !e->ended && !e->going) {
        pthread_mutex_lock(&writer->lock);
        const bool stopping = writer->stop;
        if (!stopping)
            drop_frames(writer, true);
        pthread_mutex_unlock(&writer->lock);
        if (!stopping) {
            e->has_headers = false;
            e->shows = 0;
            e->catch_up = ASKED;
            e->missed_change = false;
            primary = e->primary;
            say = !e->refusal_said;
            e->refusal_said = true;
            takes = e->max_request;
        }
    }
    const bool own = primary == writer->peer;
    pthread_mutex_unlock(&registry_lock);
    if (say) {
        size_t largest = 0;
        for (const frame_part &part : *item.parts)
            largest = std::max(largest, part.data.size());
        tv_syslog(LOG_ERR,
                  "%s %s: a frame was not written to it (a message of %zu bytes; it takes updates of up to %u "
                  "bytes): asking for a whole picture\n",
                  own ? "Primary" : "Secondary", writer->peer->hostname, largest, (unsigned)takes);
    }
    /* A secondary holds its primary, as in caught_up. */
    if (primary)
        ask_whole(primary);
}

/* Takes the client's write lock for the writer, in steps of 50 ms; false
 * once the writer is stopped meanwhile (whoever holds the lock may be the
 * one stopping it). */
bool writer_takes_lock(client_writer *writer)
{
    while (!writer->writing->lock(monotonic_ms() + 50)) {
        pthread_mutex_lock(&writer->lock);
        const bool stop = writer->stop;
        pthread_mutex_unlock(&writer->lock);
        if (stop)
            return false;
    }
    return true;
}

/* Writes what is queued for one client. The primary's writer also passes
 * each frame and frame marker on to the secondaries as it starts on it (so
 * they get what the primary's link carries, without waiting for it), and
 * asks for a frame of all tiles that had to wait for its interval. */
void *writer_loop(void *arg)
{
    client_writer *writer = (client_writer *)arg;
    pthread_setname_np(pthread_self(), "tv-writer");
    pthread_mutex_lock(&writer->lock);
    while (!writer->stop) {
        const INT64 now = monotonic_ms();
        if (writer->primary && take_ask(writer, now)) {
            pthread_mutex_unlock(&writer->lock);
            if (tv_peer_hook refresh = saved_callback(writer->peer, &entry::refresh))
                refresh(writer->peer);
            pthread_mutex_lock(&writer->lock);
            continue;
        }
        /* Frames wait while the client activates: the library writes the
         * activation's replies as the client's PDUs arrive, and a frame
         * between them would keep its input waiting on the write lock. */
        const bool waits = !writer->queue.empty() && writer->activating &&
                           (writer->queue.front().kind == write_item::SURFACE_BITS ||
                            writer->queue.front().kind == write_item::FRAME_MARKER);
        if (writer->queue.empty() || waits) {
            if (writer->primary && writer->ask_due) {
                const struct timespec until = monotonic_at(writer->asked_at + TV_PEER_CATCH_UP_INTERVAL_MS);
                pthread_cond_timedwait(&writer->wake, &writer->lock, &until);
            } else {
                pthread_cond_wait(&writer->wake, &writer->lock);
            }
            continue;
        }
        write_item item = std::move(writer->queue.front());
        writer->queue.pop_front();
        writer->bytes -= item.bytes;
        if (item.kind == write_item::FRAME_MARKER)
            writer->in_frame = item.marker.frameAction == SURFACECMD_FRAMEACTION_BEGIN;
        writer->busy = true;
        const unsigned resizes = writer->resizes;
        pthread_mutex_unlock(&writer->lock);
        const bool frame = item.kind == write_item::SURFACE_BITS || item.kind == write_item::FRAME_MARKER;
        bool handed = false, written = false; // to the library; taken by it
        if (writer_takes_lock(writer)) {
            /* A resize while the item waited for the lock: a picture of the
             * old size is not shown (the end of a frame begun still goes). */
            pthread_mutex_lock(&writer->lock);
            const bool stale = writer->resizes != resizes &&
                               (item.kind == write_item::SURFACE_BITS || item.ends_catch_up ||
                                (item.kind == write_item::FRAME_MARKER &&
                                 item.marker.frameAction == SURFACECMD_FRAMEACTION_BEGIN));
            writer->in_write = !stale;
            pthread_mutex_unlock(&writer->lock);
            if (!stale) {
                if (writer->primary && frame)
                    pass_on(writer->peer, item);
                handed = !item.pass_on_only;
                written = handed && send_item(writer, item);
            }
            writer->writing->unlock();
        }
        if (written && writer->primary && frame)
            note_written(writer->peer);
        if (handed && !written && item.kind == write_item::SURFACE_BITS)
            not_delivered(writer, item);
        else if (handed && item.ends_catch_up)
            caught_up(writer);
        item.parts.reset();
        pthread_mutex_lock(&writer->lock);
        writer->busy = false;
        writer->in_write = false;
        writer->taken.at = monotonic_ms();
    }
    pthread_mutex_unlock(&writer->lock);
    return nullptr;
}

/* A writer for a secondary of `p`, or the writer of the primary `p`
 * itself, its thread of the normal policy (whatever the calling thread's);
 * none when the thread cannot start. */
client_writer *start_writer(freerdp_peer *peer, const entry *own, const entry *p)
{
    client_writer *writer = new client_writer;
    writer->peer = peer;
    writer->writing = own->writing;
    writer->activating = !own->served;
    writer->primary = p && p->primary == peer;
    writer->surface_bits = p ? p->surface_bits : nullptr;
    writer->frame_marker = p ? p->frame_marker : nullptr;
    writer->asked_at = monotonic_ms() - TV_PEER_CATCH_UP_INTERVAL_MS;
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&writer->wake, &clock);
    pthread_condattr_destroy(&clock);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param normal = {};
    pthread_attr_setschedparam(&attr, &normal);
    int rc = pthread_create(&writer->thread, &attr, writer_loop, writer);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return writer;
    pthread_cond_destroy(&writer->wake);
    delete writer;
    return nullptr;
}

/* Ends a writer already taken from its entry and frees it: a write in
 * progress is cut short by shutting the socket down (the connection is
 * going). Without the library's locks. */
void stop_writer(client_writer *writer, int sockfd)
{
    if (!writer)
        return;
    pthread_mutex_lock(&writer->lock);
    writer->stop = true;
    bool busy = writer->busy;
    pthread_cond_signal(&writer->wake);
    pthread_mutex_unlock(&writer->lock);
    if (busy && sockfd > 0)
        shutdown(sockfd, SHUT_RDWR);
    pthread_join(writer->thread, nullptr);
    pthread_cond_destroy(&writer->wake);
    delete writer;
}

/* A frame or frame marker, other than the whole picture a client that
 * skipped waits for. */
bool skippable(const write_item &item)
{
    return (item.kind == write_item::SURFACE_BITS || item.kind == write_item::FRAME_MARKER) &&
           !item.ends_catch_up;
}

/* Drops the writer's unstarted frames and frame markers but the end
 * marker of a frame it has begun (its client would wait for that end),
 * with `whole_too` also a whole picture a client catching up waits for;
 * resizes and LED reports stay, in order. With writer->lock held. */
void drop_frames(client_writer *writer, bool whole_too)
{
    bool keep_end = writer->in_frame;
    for (auto it = writer->queue.begin(); it != writer->queue.end();) {
        const bool frame = it->kind == write_item::SURFACE_BITS || it->kind == write_item::FRAME_MARKER;
        if (!(skippable(*it) || (whole_too && frame))) {
            ++it;
            continue;
        }
        if (keep_end && it->kind == write_item::FRAME_MARKER &&
            it->marker.frameAction == SURFACECMD_FRAMEACTION_END) {
            keep_end = false;
            ++it;
            continue;
        }
        writer->bytes -= it->bytes;
        it = writer->queue.erase(it);
    }
}

/* A client that reads below the picture's rate: once a frame it has not
 * started on has waited TV_PEER_SKIP_AFTER_MS, its unstarted frames and
 * frame markers go (newer ones supersede them). Whether they went; with
 * writer->lock held. */
bool skip_frames(client_writer *writer, INT64 now)
{
    if (std::none_of(writer->queue.begin(), writer->queue.end(), [&](const write_item &item) {
            return skippable(item) && item.kind == write_item::SURFACE_BITS &&
                   now - item.queued > TV_PEER_SKIP_AFTER_MS;
        }))
        return false;
    drop_frames(writer);
    return true;
}

/* Queues `item` for a secondary of `p`, or for the primary `p` itself,
 * never waiting on its client, and ends a secondary once its client takes
 * nothing. A frame that finds older ones of a slow client waiting has them
 * dropped, and itself too unless it brings the codec's headers (then it is
 * the whole picture the client catches up with): the client is passed no
 * frame until one that brings them. Whether the primary is to be asked for
 * a frame of all tiles; with forward_lock and registry_lock held. */
bool queue_locked(freerdp_peer *peer, entry *e, const entry *p, write_item item)
{
    if (e->ended)
        return false;
    if (!e->writer && !(e->writer = start_writer(peer, e, p))) {
        tv_syslog(LOG_ERR, "%s %s: cannot start the thread that writes to it: ending it\n",
                  p->primary == peer ? "Primary" : "Secondary", peer->hostname);
        end_connection(peer, e);
        return false;
    }
    INT64 now = monotonic_ms();
    item.queued = now;
    bool ask = false, queue = true;
    pthread_mutex_lock(&e->writer->lock);
    if (item.kind == write_item::SURFACE_BITS) {
        if (e->catch_up == CAUGHT_UP && skip_frames(e->writer, now)) {
            e->has_headers = false;
            e->shows = 0;
            e->catch_up = ASKED;
            ask = !item.headers;
            queue = item.headers;
        }
        /* It has that picture already; the primary's writer still passes
         * it on to the secondaries that lack it. */
        const picture_change change = change_of(item, e->shows);
        if (queue && !change.changes && e->catch_up == CAUGHT_UP) {
            queue = e->writer->primary;
            item.pass_on_only = true;
        }
        if (queue && e->catch_up == ASKED) {
            e->catch_up = SENDING;
            item.ends_catch_up = true;
        }
        if (queue && !item.pass_on_only)
            e->shows = change.shows;
    }
    if (queue) {
        if (!e->writer->busy && e->writer->queue.empty())
            e->writer->taken.at = now;
        e->writer->bytes += item.bytes;
        e->writer->queue.push_back(std::move(item));
        pthread_cond_signal(&e->writer->wake);
    }
    pthread_mutex_unlock(&e->writer->lock);
    end_if_stalled(peer, e, now);
    return ask;
}

/* Queues `item` for each of `secondaries` still a secondary of `primary`;
 * with forward_lock held. Whether the primary is to be asked for a frame of
 * all tiles. */
bool queue_for(freerdp_peer *primary, const std::vector<freerdp_peer *> &secondaries, const write_item &item)
{
    bool ask = false;
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    for (freerdp_peer *secondary : secondaries) {
        entry *e = find(secondary);
        /* One logging on or re-activating is written nothing else. */
        if (p && e && e->served &&
            std::find(p->secondaries.begin(), p->secondaries.end(), secondary) != p->secondaries.end())
            ask = queue_locked(secondary, e, p, item) || ask;
    }
    pthread_mutex_unlock(&registry_lock);
    return ask;
}

/* The primary's secondaries that can show a frame (`bits`, else a frame
 * marker) now: served (activated, not re-activating), given a RemoteFX
 * codec and, unless the frame brings them, given the codec's header blocks;
 * not one whose whole picture to catch up with is being written (a frame
 * that passes it by has it ask for another). Those whose desktop is not
 * the primary's are queued a desktop resize instead and are served again
 * once they have re-activated. The secondaries' settings are read once they are served
 * (their connection threads wrote them before) and written under
 * registry_lock. With forward_lock held. */
std::vector<freerdp_peer *> viewers_of(freerdp_peer *primary, const write_item &item)
{
    const bool bits = item.kind == write_item::SURFACE_BITS;
    const bool brings_headers = bits && item.headers;
    std::vector<freerdp_peer *> viewers;
    pthread_mutex_lock(&registry_lock);
    UINT32 width = primary->settings->DesktopWidth, height = primary->settings->DesktopHeight;
    entry *p = find(primary);
    /* A copy: a secondary found stalled leaves the list. */
    std::vector<freerdp_peer *> secondaries;
    if (p)
        secondaries = p->secondaries;
    for (freerdp_peer *secondary : secondaries) {
        entry *e = find(secondary);
        if (e && e->catch_up == SENDING) {
            e->missed_change = e->missed_change || (bits && change_of(item, e->shows).changes);
            continue;
        }
        if (!e || !e->served || !(e->has_headers || brings_headers) || secondary->sockfd <= 0 ||
            !secondary->settings || !secondary->settings->RemoteFxCodecId)
            continue;
        if (secondary->settings->DesktopWidth == width && secondary->settings->DesktopHeight == height) {
            viewers.push_back(secondary);
            e->has_headers = true;
        } else if (secondary->settings->DesktopResize) {
            resize_secondary(secondary, e, p, width, height);
        }
    }
    pthread_mutex_unlock(&registry_lock);
    return viewers;
}

/* What the primary's writer starts to write goes to the secondaries that
 * can show it (one copy of a frame, however many it waits for); in the
 * writer's thread, without the library's locks. */
void pass_on(freerdp_peer *primary, const write_item &item)
{
    bool ask = false;
    pthread_mutex_lock(&forward_lock);
    std::vector<freerdp_peer *> viewers = viewers_of(primary, item);
    if (!viewers.empty()) {
        write_item copy = item;
        copy.ends_catch_up = false;
        copy.pass_on_only = false;
        ask = queue_for(primary, viewers, copy);
    }
    pthread_mutex_unlock(&forward_lock);
    /* A secondary skipped frames and catches up through a whole picture. */
    if (ask)
        ask_whole(primary);
}

/* Queues a frame or frame marker of the primary for its writer, by the
 * rules of a secondary's: a client that reads slowly skips the frames it has
 * not started on and catches up through a whole picture. FALSE once the
 * primary is going. From the primary's connection thread. */
BOOL queue_for_primary(freerdp_peer *primary, write_item item)
{
    const bool bits = item.kind == write_item::SURFACE_BITS;
    const bool brings_headers = bits && item.headers;
    bool ask = false, queued = false;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p && p->primary == primary && p->surface_bits && !p->ended && !p->going) {
        queued = true;
        if (p->catch_up == SENDING) {
            p->missed_change = p->missed_change || (bits && change_of(item, p->shows).changes);
        } else if (p->has_headers || brings_headers) {
            p->has_headers = true;
            ask = queue_locked(primary, p, p, std::move(item));
        }
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
    if (ask)
        ask_whole(primary);
    return queued;
}

/* A frame of the given messages; one whose first message starts with a
 * sync block brings the codec's header blocks. */
static write_item frame_item(std::vector<frame_part> parts)
{
    write_item item;
    for (const frame_part &part : parts)
        item.bytes += part.data.size();
    const std::vector<BYTE> *first = parts.empty() ? nullptr : &parts[0].data;
    item.headers = first && first->size() >= 2 && (*first)[0] == 0xC0 && (*first)[1] == 0xCC;
    item.parts = std::make_shared<const std::vector<frame_part>>(std::move(parts));
    return item;
}

/* Queues a frame of the primary's connection thread: the picture it shows
 * (see write_item). */
static BOOL offer_frame(freerdp_peer *primary, write_item item)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary)) {
        item.repeats_picture = e->next_repeats_picture;
        e->next_repeats_picture = false;
        const UINT64 seq = ++e->frames_offered;
        item.applies_to = e->stream_shows;
        if (!item.repeats_picture)
            e->stream_shows = seq;
        item.shows = e->stream_shows;
    }
    pthread_mutex_unlock(&registry_lock);
    return queue_for_primary(primary, std::move(item));
}

/* A message sent between a begin and an end marker is part of that frame;
 * any other is a frame of its own. */
BOOL surface_bits_trampoline(rdpContext *context, const SURFACE_BITS_COMMAND *command)
{
    frame_part part;
    part.bits = *command;
    part.bits.bmp.bitmapData = nullptr;
    if (const BYTE *data = command->bmp.bitmapData)
        part.data.assign(data, data + command->bmp.bitmapDataLength);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(context->peer);
    if (e && e->open_frame) {
        e->open_frame_parts.push_back(std::move(part));
        pthread_mutex_unlock(&registry_lock);
        return TRUE;
    }
    pthread_mutex_unlock(&registry_lock);
    std::vector<frame_part> parts;
    parts.push_back(std::move(part));
    return offer_frame(context->peer, frame_item(std::move(parts)));
}

/* A frame's begin marker opens it, and its end marker queues it whole:
 * written together, it is skipped or kept whole. Markers with nothing
 * between them are queued as they are. */
BOOL frame_marker_trampoline(rdpContext *context, const SURFACE_FRAME_MARKER *marker)
{
    std::vector<frame_part> parts;
    bool opened = false;
    SURFACE_FRAME_MARKER begin = {};
    pthread_mutex_lock(&registry_lock);
    entry *e = find(context->peer);
    if (e && marker->frameAction == SURFACECMD_FRAMEACTION_BEGIN) {
        e->open_frame = true;
        e->open_frame_marker = *marker;
        e->open_frame_parts.clear();
        pthread_mutex_unlock(&registry_lock);
        return TRUE;
    }
    if (e && e->open_frame) {
        opened = true;
        begin = e->open_frame_marker;
        parts = std::move(e->open_frame_parts);
        e->open_frame_parts.clear();
        e->open_frame = false;
    }
    pthread_mutex_unlock(&registry_lock);
    if (!parts.empty()) {
        write_item item = frame_item(std::move(parts));
        item.framed = true;
        item.marker = begin;
        return offer_frame(context->peer, std::move(item));
    }
    write_item item;
    item.kind = write_item::FRAME_MARKER;
    if (opened) {
        item.marker = begin;
        queue_for_primary(context->peer, item);
    }
    item.marker = *marker;
    return queue_for_primary(context->peer, std::move(item));
}

} // namespace talvern_peer_detail

void peer_frame_repeats_picture(freerdp_peer *primary)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->next_repeats_picture = true;
    pthread_mutex_unlock(&registry_lock);
}

UINT32 peer_frame_part_limit(freerdp_peer *primary)
{
    UINT32 least = 0;
    auto take = [&least](const entry *e) {
        if (e && e->max_request && (!least || e->max_request < least))
            least = e->max_request;
    };
    pthread_mutex_lock(&registry_lock);
    if (entry *p = find(primary)) {
        take(p);
        for (freerdp_peer *secondary : p->secondaries)
            take(find(secondary));
    }
    pthread_mutex_unlock(&registry_lock);
    if (!least)
        return 0;
    return least > TV_PEER_UPDATE_HEADER ? least - TV_PEER_UPDATE_HEADER : 1;
}

void peer_set_refresh_hook(freerdp_peer *primary, tv_peer_hook refresh)
{
    pthread_mutex_lock(&registry_lock);
    if (entry *e = find(primary))
        e->refresh = refresh;
    pthread_mutex_unlock(&registry_lock);
}
