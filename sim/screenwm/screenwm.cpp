// screenwm: the window manager of a simulated unit's screen. An appliance's
// display back end draws no window frames and gives a maximised or
// full-screen window the whole screen; on an X server without a window
// manager a maximise request does nothing. This one does just that: it never
// reparents or decorates (frameless windows stay frameless, every window
// keeps the position it asks for), and it honours the EWMH maximise and
// full-screen states, which Qt's showMaximized() and showNormal() send.
// Input focus stays the X server's (it follows the pointer) or the client's.
// The simulator starts it beside the unit's X server; it prints "managing"
// once it holds the screen.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum Atom {
    NET_SUPPORTED,
    NET_SUPPORTING_WM_CHECK,
    NET_WM_NAME,
    NET_WM_STATE,
    NET_WM_STATE_MAXIMIZED_VERT,
    NET_WM_STATE_MAXIMIZED_HORZ,
    NET_WM_STATE_FULLSCREEN,
    UTF8_STRING,
    ATOM_COUNT
};
const char *const AtomNames[ATOM_COUNT] = {
    "_NET_SUPPORTED",          "_NET_SUPPORTING_WM_CHECK",    "_NET_WM_NAME",
    "_NET_WM_STATE",           "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
    "_NET_WM_STATE_FULLSCREEN", "UTF8_STRING",
};

// _NET_WM_STATE client message actions.
const uint32_t StateRemove = 0;
const uint32_t StateAdd = 1;
const uint32_t StateToggle = 2;

struct Geometry {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

// What the manager keeps of a window whose states it has applied: the
// states, and the geometry the window had before it took the screen.
struct Managed {
    std::vector<xcb_atom_t> states;
    Geometry normal;
    bool spread = false;
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

class ScreenWm {
public:
    explicit ScreenWm(xcb_connection_t *c) : c(c), screen(xcb_setup_roots_iterator(xcb_get_setup(c)).data) {}

    bool start()
    {
        internAtoms();
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &mask)),
            &std::free);
        if (error) {
            std::fprintf(stderr, "screenwm: another window manager holds the screen\n");
            return false;
        }
        advertise();
        xcb_flush(c);
        return true;
    }

    void run()
    {
        while (xcb_generic_event_t *raw = xcb_wait_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw, &std::free);
            switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST:
                onMapRequest(reinterpret_cast<xcb_map_request_event_t *>(raw));
                break;
            case XCB_CONFIGURE_REQUEST:
                onConfigureRequest(reinterpret_cast<xcb_configure_request_event_t *>(raw));
                break;
            case XCB_CLIENT_MESSAGE:
                onClientMessage(reinterpret_cast<xcb_client_message_event_t *>(raw));
                break;
            case XCB_DESTROY_NOTIFY:
                windows.erase(reinterpret_cast<xcb_destroy_notify_event_t *>(raw)->window);
                break;
            default:
                break;
            }
            xcb_flush(c);
        }
    }

private:
    void internAtoms()
    {
        xcb_intern_atom_cookie_t cookies[ATOM_COUNT];
        for (int i = 0; i < ATOM_COUNT; ++i)
            cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(AtomNames[i])), AtomNames[i]);
        for (int i = 0; i < ATOM_COUNT; ++i) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr), &std::free);
            atoms[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }

    // The EWMH marks of a manager: the check window and the states it honours.
    // _NET_ACTIVE_WINDOW is not among them, so clients set the focus themselves.
    void advertise()
    {
        const xcb_window_t check = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, check, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        for (xcb_window_t window : {screen->root, check})
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[NET_SUPPORTING_WM_CHECK], XCB_ATOM_WINDOW,
                                32, 1, &check);
        const char name[] = "screenwm";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, atoms[NET_WM_NAME], atoms[UTF8_STRING], 8,
                            sizeof name - 1, name);
        const xcb_atom_t supported[] = {atoms[NET_SUPPORTING_WM_CHECK], atoms[NET_WM_STATE],
                                        atoms[NET_WM_STATE_MAXIMIZED_VERT], atoms[NET_WM_STATE_MAXIMIZED_HORZ],
                                        atoms[NET_WM_STATE_FULLSCREEN]};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atoms[NET_SUPPORTED], XCB_ATOM_ATOM, 32,
                            sizeof supported / sizeof supported[0], supported);
    }

    bool has(const Managed &m, Atom atom) const
    {
        for (xcb_atom_t state : m.states)
            if (state == atoms[atom])
                return true;
        return false;
    }

    Geometry geometryOf(xcb_window_t window)
    {
        Geometry g;
        Reply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                              &std::free);
        if (reply) {
            g.x = reply->x;
            g.y = reply->y;
            g.width = reply->width;
            g.height = reply->height;
        }
        return g;
    }

    // The states a client set on its window before mapping it.
    std::vector<xcb_atom_t> statesOf(xcb_window_t window)
    {
        std::vector<xcb_atom_t> states;
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, atoms[NET_WM_STATE], XCB_ATOM_ATOM, 0, 64),
                                   nullptr),
            &std::free);
        if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
            const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
            const int count = xcb_get_property_value_length(reply.get()) / 4;
            states.assign(values, values + count);
        }
        return states;
    }

    void configure(xcb_window_t window, const Geometry &g)
    {
        const uint32_t values[] = {static_cast<uint32_t>(g.x), static_cast<uint32_t>(g.y), g.width, g.height};
        xcb_configure_window(c, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
    }

    // Gives the window the screen along each axis its states ask for, or the
    // geometry it had before when they no longer ask for any.
    void apply(xcb_window_t window, Managed &m)
    {
        const bool full = has(m, NET_WM_STATE_FULLSCREEN);
        const bool vert = full || has(m, NET_WM_STATE_MAXIMIZED_VERT);
        const bool horz = full || has(m, NET_WM_STATE_MAXIMIZED_HORZ);
        if (!vert && !horz) {
            if (m.spread)
                configure(window, m.normal);
            m.spread = false;
            return;
        }
        if (!m.spread)
            m.normal = geometryOf(window);
        m.spread = true;
        const Geometry root = geometryOf(screen->root);
        Geometry g = m.normal;
        if (horz) {
            g.x = 0;
            g.width = root.width;
        }
        if (vert) {
            g.y = 0;
            g.height = root.height;
        }
        configure(window, g);
    }

    void publish(xcb_window_t window, const Managed &m)
    {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms[NET_WM_STATE], XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(m.states.size()), m.states.data());
    }

    void onMapRequest(const xcb_map_request_event_t *e)
    {
        Managed &m = windows[e->window];
        m.states = statesOf(e->window);
        apply(e->window, m);
        xcb_map_window(c, e->window);
    }

    // Granted as asked, except that a window spread over the screen keeps it
    // along the axes it is spread on.
    void onConfigureRequest(const xcb_configure_request_event_t *e)
    {
        auto found = windows.find(e->window);
        uint16_t mask = e->value_mask;
        if (found != windows.end() && found->second.spread) {
            Managed &m = found->second;
            const bool full = has(m, NET_WM_STATE_FULLSCREEN);
            if (full || has(m, NET_WM_STATE_MAXIMIZED_HORZ))
                mask &= ~(XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_WIDTH);
            if (full || has(m, NET_WM_STATE_MAXIMIZED_VERT))
                mask &= ~(XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_HEIGHT);
            // A size granted now along an axis it is not spread on is the
            // size it goes back to; the position it goes back to stays the
            // one it had before it was spread.
            if (mask & XCB_CONFIG_WINDOW_WIDTH)
                m.normal.width = e->width;
            if (mask & XCB_CONFIG_WINDOW_HEIGHT)
                m.normal.height = e->height;
        }
        std::vector<uint32_t> values;
        if (mask & XCB_CONFIG_WINDOW_X)
            values.push_back(static_cast<uint32_t>(e->x));
        if (mask & XCB_CONFIG_WINDOW_Y)
            values.push_back(static_cast<uint32_t>(e->y));
        if (mask & XCB_CONFIG_WINDOW_WIDTH)
            values.push_back(e->width);
        if (mask & XCB_CONFIG_WINDOW_HEIGHT)
            values.push_back(e->height);
        if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH)
            values.push_back(e->border_width);
        if (mask & XCB_CONFIG_WINDOW_SIBLING)
            values.push_back(e->sibling);
        if (mask & XCB_CONFIG_WINDOW_STACK_MODE)
            values.push_back(e->stack_mode);
        if (mask != 0) {
            xcb_configure_window(c, e->window, mask, values.data());
        } else {
            // Nothing changes: the client still hears where its window is.
            const Geometry g = geometryOf(e->window);
            xcb_configure_notify_event_t notify{};
            notify.response_type = XCB_CONFIGURE_NOTIFY;
            notify.event = e->window;
            notify.window = e->window;
            notify.x = g.x;
            notify.y = g.y;
            notify.width = g.width;
            notify.height = g.height;
            xcb_send_event(c, 0, e->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&notify));
        }
    }

    void onClientMessage(const xcb_client_message_event_t *e)
    {
        if (e->type != atoms[NET_WM_STATE] || e->format != 32)
            return;
        Managed &m = windows[e->window];
        if (m.states.empty())
            m.states = statesOf(e->window);
        const uint32_t action = e->data.data32[0];
        for (int i = 1; i <= 2; ++i) {
            const xcb_atom_t state = e->data.data32[i];
            if (state == XCB_ATOM_NONE)
                continue;
            bool present = false;
            for (size_t k = 0; k < m.states.size(); ++k) {
                if (m.states[k] == state) {
                    present = true;
                    if (action == StateRemove || action == StateToggle)
                        m.states.erase(m.states.begin() + static_cast<long>(k));
                    break;
                }
            }
            if (!present && (action == StateAdd || action == StateToggle))
                m.states.push_back(state);
        }
        apply(e->window, m);
        publish(e->window, m);
    }

    xcb_connection_t *c;
    xcb_screen_t *screen;
    xcb_atom_t atoms[ATOM_COUNT] = {};
    std::map<xcb_window_t, Managed> windows;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: screenwm\nManages the windows of the X display named by DISPLAY: no frames; "
                     "maximised and full-screen windows get the screen.\n");
        return help ? 0 : 2;
    }
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "screenwm: cannot open the display\n");
        xcb_disconnect(c);
        return 1;
    }
    ScreenWm wm(c);
    if (!wm.start()) {
        xcb_disconnect(c);
        return 1;
    }
    std::printf("managing\n");
    std::fflush(stdout);
    wm.run();
    xcb_disconnect(c);
    return 0;
}
