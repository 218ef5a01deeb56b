/* The peer layer's control writes: the system pointer, the keyboard LEDs
 * and desktop resizes and size updates (see talvern_peer.h). */
#include "talvern_peer_internal.h"

#include <freerdp/pointer.h>

using namespace talvern_peer_detail;

namespace talvern_peer_detail {

/* Whether the peer's client has activated and is served (not still logging
 * on or re-activating after a desktop resize): only then is it written
 * anything but the activation's replies. */
bool served(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    const bool is = e && e->served;
    pthread_mutex_unlock(&registry_lock);
    return is;
}

/* A desktop resize to the size due to a secondary's client, for its
 * writer to write. */
write_item resize_item()
{
    write_item resize;
    resize.kind = write_item::RESIZE;
    return resize;
}

/* Keeps `width` x `height` as the size due to the peer's client and, when
 * it is served, has its writer resize it. A client still logging on or
 * re-activating is written nothing meanwhile: its activation's size check
 * resizes it once, to the latest size due. With forward_lock and
 * registry_lock held. */
void resize_secondary(freerdp_peer *peer, entry *e, const entry *p, UINT32 width, UINT32 height)
{
    e->due_width = width;
    e->due_height = height;
    if (!e->served)
        return;
    mark_resized(e);
    queue_locked(peer, e, p, resize_item());
}

/* Whether the client, of `width` x `height` now, is to be resized to the
 * size due to it (*width, *height then); else the size due is dropped.
 * With registry_lock held. */
bool take_due_size(freerdp_peer *peer, entry *e, UINT32 *width, UINT32 *height)
{
    const bool resize = e->due_width && e->due_height && peer->settings->DesktopResize &&
                        (e->due_width != *width || e->due_height != *height);
    if (resize) {
        *width = e->due_width;
        *height = e->due_height;
    }
    e->due_width = e->due_height = 0;
    return resize;
}

/* What a desktop resize sent to the peer changes: it is served again once
 * its client has re-activated; with registry_lock held. */
void mark_resized(entry *e)
{
    e->resize_sent = true;
    e->served = false;
    e->shows = 0;
    /* The primary's stream goes on after its client re-activates. */
    if (e->type != TV_PEER_PRIMARY)
        e->has_headers = false;
}

/* RDP's keyboard indicator flags for the HID LED bits (Num, Caps, Scroll
 * Lock, Compose, Kana). */
static UINT16 indicators_of(INT32 leds)
{
    UINT16 flags = 0;
    if (leds & 0x01)
        flags |= KBD_SYNC_NUM_LOCK;
    if (leds & 0x02)
        flags |= KBD_SYNC_CAPS_LOCK;
    if (leds & 0x04)
        flags |= KBD_SYNC_SCROLL_LOCK;
    if (leds & 0x10)
        flags |= KBD_SYNC_KANA_LOCK;
    return flags;
}

/* Before a desktop resize of the primary's client, with its write lock
 * held (so no item is being written): its writer's frames not started on
 * are of the old size and go (the end marker of one begun stays), and so
 * does one it took and has not written yet. From the primary's connection,
 * network or events thread (its writer is stopped only after them). */
void settle_writer(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    client_writer *writer = e && e->writer && e->writer->primary ? e->writer : nullptr;
    if (writer) {
        pthread_mutex_lock(&writer->lock);
        /* A whole picture waited for goes too: the client asks for one of
         * the new size as it re-activates. */
        drop_frames(writer, true);
        writer->resizes++;
        if (e->catch_up == SENDING) {
            e->catch_up = CAUGHT_UP;
            e->missed_change = false;
        }
        e->shows = 0;
        pthread_mutex_unlock(&writer->lock);
    }
    pthread_mutex_unlock(&registry_lock);
}

} // namespace talvern_peer_detail

void peer_check_output_report(freerdp_peer *peer)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    tv_peer_hook hook = e ? e->output_report : nullptr;
    pthread_mutex_unlock(&registry_lock);
    if (!hook || !hook(peer))
        return;

    /* The host's LEDs are kept for every client served later, or served
     * again after a re-activation (its activation writes them). The
     * secondaries' clients served now are written to through their writers,
     * a primary's own through its writer (which writes its frames), any
     * other peer's here. */
    std::vector<freerdp_peer *> secondaries;
    write_item item;
    item.kind = write_item::INDICATORS;
    bool pending = false, own = false;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    if (e && e->words.led_pending) {
        e->words.led_pending = 0;
        item.indicators = indicators_of(e->words.led_report);
        host_indicators[e->listener] = item.indicators;
        pending = true;
        secondaries = e->secondaries;
        own = e->primary != peer || !e->surface_bits;
        if (!own && e->served && !e->ended && !e->going)
            queue_locked(peer, e, e, item);
    }
    pthread_mutex_unlock(&registry_lock);
    if (pending)
        queue_for(peer, secondaries, item);
    pthread_mutex_unlock(&forward_lock);
    if (pending && own && peer->update->SetKeyboardIndicators) {
        one_write writing(peer);
        if (served(peer))
            peer->update->SetKeyboardIndicators(peer->context, item.indicators);
    }
}

BOOL peer_send_system_pointer(freerdp_peer *peer, UINT32 type)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    const bool later = e && !peer->activated;
    if (later)
        e->pointer_due = (int)type;
    pthread_mutex_unlock(&registry_lock);
    if (later)
        return TRUE;
    POINTER_SYSTEM_UPDATE update = {};
    update.type = type;
    one_write writing(peer);
    return peer->update->pointer->PointerSystem(peer->context, &update);
}

/* Writes a desktop resize to the client: it re-activates and is served
 * again once it has. From its writer or its activation. */
BOOL talvern_peer_detail::write_resize(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    one_write writing(peer);
    settle_writer(peer);
    /* Under the lock: a secondary's size is read by the primary's thread and
     * written by its writer. */
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e) {
        mark_resized(e);
        e->due_width = e->due_height = 0;
    }
    /* The client re-activates: its writer starts no frame until it has. */
    if (e && e->writer) {
        pthread_mutex_lock(&e->writer->lock);
        e->writer->activating = true;
        pthread_mutex_unlock(&e->writer->lock);
    }
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    pthread_mutex_unlock(&registry_lock);
    return peer->update->DesktopResize(peer->context);
}

BOOL peer_desktop_resize(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    if (!peer || !peer->context || !peer->settings)
        return FALSE;
    /* The write lock first: an activation under way holds it, and has
     * either taken the size due when this looks, or is over. */
    one_write writing(peer);
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    const bool later = e && !e->served;
    if (later) {
        e->due_width = width;
        e->due_height = height;
    }
    pthread_mutex_unlock(&registry_lock);
    return later || write_resize(peer, width, height);
}

void peer_set_desktop_size(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    pthread_mutex_lock(&registry_lock);
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    pthread_mutex_unlock(&registry_lock);
}

void peer_send_size_update(freerdp_peer *primary, UINT32 width, UINT32 height)
{
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    entry *p = find(primary);
    if (p) {
        p->words.desktop_size_width = (INT32)width;
        p->words.desktop_size_height = (INT32)height;
    }
    /* A size of nothing (no picture) is kept in the pair only: a client
     * cannot show a desktop of no size. The secondaries' writers write the
     * resize: a copy of the list, as one found stalled leaves it. */
    if (p && width != 0 && height != 0) {
        std::vector<freerdp_peer *> secondaries = p->secondaries;
        for (freerdp_peer *secondary : secondaries)
            if (entry *e = find(secondary))
                resize_secondary(secondary, e, p, width, height);
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
}
