/*
 * The parent link: the whole conversation between the capture agent and its
 * parent on the main thread. RunRemoteRoutine connects to the parent's
 * socket, announces itself, opens the audio connection, serves the parent's
 * records in an epoll loop, starts the capture on request and tears
 * everything down at the end.
 */
#ifndef QV_SCREENTAP_REMOTE_H
#define QV_SCREENTAP_REMOTE_H

/* The parent's socket; both connections of the link use it. */
#define REMOTE_SOCKET_PATH_FORMAT "/var/quorvane/deskhost/waylandenv/wayland-%s.sock"
#define REMOTE_CONNECT_ATTEMPTS 10
#define REMOTE_CONNECT_PAUSE_MS 100
#define REMOTE_EPOLL_EVENTS 16

/*
 * Runs the link until it ends: 0 after a REMOTE_STOP or a stop that follows
 * a logout; -1 on every failure (set-up, end of file or a receive error on
 * the control socket, an unknown record, a stop caused by a worker's error).
 * greeter chooses the first record (REMOTE_INFO_GREETER, else
 * REMOTE_INFO_USER) and defers the audio connection to the first capture
 * start.
 */
int RunRemoteRoutine(const char *cardId, bool greeter);

#endif
