// window_search: waits for a window of a simulated unit's screen as
// `xdotool search --sync` does, with its options and pattern, and prints the
// ids of the windows found as xdotool does, one a line. Unlike xdotool, which
// ends at the first X error, it bears windows that close while it looks (the
// front end closing, a progress window going): a window whose request fails
// has gone and is passed over, and the search goes on rather than starting
// again. A program of its own, started at once, since tests start a search
// for every window they wait for, on loaded machines too. The caller bounds
// the wait (timeout, or its exec's limit); a signal ends it as any program's
// default does.
//
//   window_search [--onlyvisible] [--name] [--class] [--classname] PATTERN
//
// PATTERN is an extended regular expression, case ignored (as xdotool's),
// matched against the window's name (WM_NAME), class or class name
// (WM_CLASS): those asked for, all three when none is; --onlyvisible takes
// only windows that are viewable.
#include <xcb/xcb.h>

#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const Usage = "usage: window_search [--onlyvisible] [--name] [--class] [--classname] PATTERN\n";
// As xdotool's --sync: a search that finds nothing is made again.
constexpr std::chrono::milliseconds SearchPause{100};
// Property values are read whole up to this many 32-bit units.
constexpr uint32_t PropertyLongs = 1024;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Search {
    regex_t pattern;
    bool name = false;
    bool className = false; // WM_CLASS's class
    bool instanceName = false; // WM_CLASS's first string, xdotool's class name
    bool onlyVisible = false;
};

xcb_connection_t *connection = nullptr;

// The reply to a request, or none when the request failed: the window it
// was about has gone. A broken connection ends the search.
template <typename T, typename Cookie>
Reply<T> take(T *(*replyTo)(xcb_connection_t *, Cookie, xcb_generic_error_t **), Cookie cookie)
{
    xcb_generic_error_t *error = nullptr;
    Reply<T> reply(replyTo(connection, cookie, &error), &std::free);
    std::free(error);
    if (!reply && xcb_connection_has_error(connection) != 0) {
        std::fputs("window_search: the connection to the display broke\n", stderr);
        std::exit(1);
    }
    return reply;
}

bool propertyText(xcb_get_property_cookie_t cookie, std::string *text)
{
    const Reply<xcb_get_property_reply_t> reply = take(xcb_get_property_reply, cookie);
    if (!reply)
        return false;
    text->assign(static_cast<const char *>(xcb_get_property_value(reply.get())),
                 static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    return true;
}

bool matches(const Search &search, const char *text)
{
    return regexec(&search.pattern, text, 0, nullptr, 0) == 0;
}

// Those of `windows` that match, in their order: every request is sent
// before the first reply is read.
std::vector<xcb_window_t> matching(const Search &search, const std::vector<xcb_window_t> &windows)
{
    struct Asked {
        xcb_get_property_cookie_t name;
        xcb_get_property_cookie_t classes;
        xcb_get_window_attributes_cookie_t attributes;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t window : windows)
        asked.push_back({xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, PropertyLongs),
                         xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_ANY, 0, PropertyLongs),
                         xcb_get_window_attributes(connection, window)});
    std::vector<xcb_window_t> found;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Every reply is read, those of a window that has gone too.
        std::string name;
        std::string classes;
        const bool named = propertyText(asked[i].name, &name);
        const bool classed = propertyText(asked[i].classes, &classes);
        const Reply<xcb_get_window_attributes_reply_t> attributes =
            take(xcb_get_window_attributes_reply, asked[i].attributes);
        if (!named || !classed || !attributes ||
            (search.onlyVisible && attributes->map_state != XCB_MAP_STATE_VIEWABLE))
            continue;
        // "instance\0class\0"
        const char *instance = classes.c_str();
        const std::size_t instanceLength = std::strlen(instance);
        const char *className = instanceLength < classes.size() ? instance + instanceLength + 1 : "";
        if ((search.name && matches(search, name.c_str())) || (search.className && matches(search, className)) ||
            (search.instanceName && matches(search, instance)))
            found.push_back(windows[i]);
    }
    return found;
}

// As xdotool: the children of a window are matched first, then the
// children of each child in turn.
void searchBelow(const Search &search, xcb_window_t window, std::vector<xcb_window_t> *found)
{
    std::vector<xcb_window_t> children;
    {
        const Reply<xcb_query_tree_reply_t> tree = take(xcb_query_tree_reply, xcb_query_tree(connection, window));
        if (!tree)
            return;
        const xcb_window_t *first = xcb_query_tree_children(tree.get());
        children.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    for (const xcb_window_t match : matching(search, children))
        found->push_back(match);
    for (const xcb_window_t child : children)
        searchBelow(search, child, found);
}

} // namespace

int main(int argc, char **argv)
{
    Search search;
    int next = 1;
    for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
        const std::string option = argv[next];
        if (option == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (option == "--onlyvisible")
            search.onlyVisible = true;
        else if (option == "--name")
            search.name = true;
        else if (option == "--class")
            search.className = true;
        else if (option == "--classname")
            search.instanceName = true;
        else {
            std::fprintf(stderr, "window_search: unknown option %s\n%s", option.c_str(), Usage);
            return 1;
        }
    }
    if (next != argc - 1) {
        std::fputs(Usage, stderr);
        return 1;
    }
    if (!search.name && !search.className && !search.instanceName)
        search.name = search.className = search.instanceName = true;
    if (const int failed = regcomp(&search.pattern, argv[next], REG_EXTENDED | REG_ICASE | REG_NOSUB)) {
        char reason[256];
        regerror(failed, &search.pattern, reason, sizeof reason);
        std::fprintf(stderr, "window_search: bad pattern %s: %s\n", argv[next], reason);
        return 1;
    }
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fputs("window_search: cannot open the display\n", stderr);
        return 1;
    }
    for (;;) {
        std::vector<xcb_window_t> found;
        for (xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem > 0;
             xcb_screen_next(&screen))
            searchBelow(search, screen.data->root, &found);
        if (!found.empty()) {
            for (const xcb_window_t window : found)
                std::printf("%u\n", static_cast<unsigned>(window));
            xcb_disconnect(connection);
            regfree(&search.pattern);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        std::this_thread::sleep_for(SearchPause);
    }
}
