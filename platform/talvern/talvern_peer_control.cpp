/* The peer layer's control writes: the system pointer, the keyboard LEDs
 * and desktop resizes and size updates (see talvern_peer.h). */
#include "talvern_peer_internal.h"

#include <freerdp/pointer.h>

using namespace talvern_peer_detail;

namespace talvern_peer_detail {

/* Keeps the latest keyboard LEDs for a client that is not activated and
 * served (FreeRDP's own flag is written by the peer's connection thread):
 * its activation writes them. Whether they were kept. */
bool hold_indicators(freerdp_peer *peer, UINT16 indicators)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    const bool hold = e && !e->ready;
    if (hold)
        e->held_indicators = indicators;
    pthread_mutex_unlock(&registry_lock);
    return hold;
}

/* A desktop resize for a secondary's forwarder to write. */
forward_item resize_item(UINT32 width, UINT32 height)
{
    forward_item resize;
    resize.kind = forward_item::RESIZE;
    resize.width = width;
    resize.height = height;
    return resize;
}

/* What a desktop resize sent to the peer changes: it is served again once
 * its client has re-activated; with registry_lock held. */
void mark_resized(entry *e)
{
    e->resize_sent = true;
    e->ready = false;
    e->picture = 0;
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
    forwarder *fw = e && e->fw && e->fw->primary ? e->fw : nullptr;
    if (fw) {
        pthread_mutex_lock(&fw->lock);
        drop_frames(fw);
        fw->resizes++;
        /* A whole picture waited for goes too: the client asks for one of
         * the new size as it re-activates. */
        for (auto it = fw->queue.begin(); it != fw->queue.end();) {
            if (!it->ends_catch_up) {
                ++it;
                continue;
            }
            if (it->data)
                fw->bytes -= it->data->size();
            it = fw->queue.erase(it);
        }
        if (e->catch_up == SENDING) {
            e->catch_up = CAUGHT_UP;
            e->missed = false;
        }
        e->picture = 0;
        pthread_mutex_unlock(&fw->lock);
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

    /* The secondaries' clients are written to through their forwarders, a
     * primary's own through its writer (which writes its frames), any
     * other peer's here. */
    std::vector<freerdp_peer *> secondaries;
    forward_item item;
    item.kind = forward_item::INDICATORS;
    bool pending = false, own = false;
    pthread_mutex_lock(&forward_lock);
    pthread_mutex_lock(&registry_lock);
    e = find(peer);
    if (e && e->words.led_pending) {
        e->words.led_pending = 0;
        item.indicators = indicators_of(e->words.led_report);
        pending = true;
        secondaries = e->secondaries;
        own = e->primary != peer || !e->surface_bits;
        if (!own && !e->ended && !e->going)
            queue_locked(peer, e, e, item);
    }
    pthread_mutex_unlock(&registry_lock);
    if (pending)
        queue_for(peer, secondaries, item);
    pthread_mutex_unlock(&forward_lock);
    if (pending && own && !hold_indicators(peer, item.indicators) && peer->update->SetKeyboardIndicators) {
        one_write hold(peer);
        peer->update->SetKeyboardIndicators(peer->context, item.indicators);
    }
}

BOOL peer_send_system_pointer(freerdp_peer *peer, UINT32 type)
{
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    bool hold = e && !peer->activated;
    if (hold)
        e->pending_pointer = (int)type;
    pthread_mutex_unlock(&registry_lock);
    if (hold)
        return TRUE;
    POINTER_SYSTEM_UPDATE update = {};
    update.type = type;
    one_write writes(peer);
    return peer->update->pointer->PointerSystem(peer->context, &update);
}

BOOL peer_desktop_resize(freerdp_peer *peer, UINT32 width, UINT32 height)
{
    if (!peer || !peer->context || !peer->settings)
        return FALSE;
    one_write hold(peer);
    settle_writer(peer);
    /* Under the lock: a secondary's size is read by the primary's thread and
     * written by its forwarder. */
    pthread_mutex_lock(&registry_lock);
    entry *e = find(peer);
    if (e)
        mark_resized(e);
    /* The client re-activates: its writer starts no frame until it has. */
    if (e && e->fw) {
        pthread_mutex_lock(&e->fw->lock);
        e->fw->activating = true;
        pthread_mutex_unlock(&e->fw->lock);
    }
    peer->settings->DesktopWidth = width;
    peer->settings->DesktopHeight = height;
    pthread_mutex_unlock(&registry_lock);
    return peer->update->DesktopResize(peer->context);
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
     * cannot show a desktop of no size. The secondaries' forwarders write
     * the resize: a copy of the list, as one found stalled leaves it. */
    if (p && width != 0 && height != 0) {
        std::vector<freerdp_peer *> secondaries = p->secondaries;
        const forward_item resize = resize_item(width, height);
        for (freerdp_peer *secondary : secondaries) {
            entry *e = find(secondary);
            if (!e || !secondary->context || !secondary->settings)
                continue;
            mark_resized(e);
            queue_locked(secondary, e, p, resize);
        }
    }
    pthread_mutex_unlock(&registry_lock);
    pthread_mutex_unlock(&forward_lock);
}
