// The watchdog device as its keep-alive users reach it: open the node, then
// issue WDIOC_KEEPALIVE.
//
// What is found at the node decides, once per request: a character device is
// the kernel's watchdog and the request is its ioctl; a regular file is the
// simulator's recording stand-in, to which each keep-alive appends one line
// "keepalive <monotonic milliseconds>\n". Callers cannot tell them apart.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor, or -1 with errno set. Close it with close().
int platform_watchdog_open(const char *path, int flags);

// WDIOC_KEEPALIVE: 0, or -1 with errno set.
int platform_watchdog_keepalive(int fd);

#ifdef __cplusplus
}
#endif
