/*
 * tarvik: measures latency, jitter and TCP throughput between this machine and a
 * tarvik test server.
 *
 * The library has no handles. It keeps one process-wide state, and one test runs at a
 * time, on the thread that calls it. Unless a function says otherwise below, call it
 * from one thread at a time and never while a test runs on another thread.
 *
 * Exceptions to that rule: tarvik_cancel() and tarvik_set_tick() may be called at any
 * moment, from any thread, and from inside the progress callback. tarvik_result_json()
 * and tarvik_last_error() may also be called from inside the callback, on whichever
 * thread it runs: the library rewrites neither text while a report is under way.
 *
 * Texts returned by tarvik_result_json() and tarvik_last_error() belong to the library.
 * The pointer stays the same for the life of the process; the text behind it is
 * rewritten in place by later tests. Do not write through it or free it.
 */
#ifndef TARVIK_H
#define TARVIK_H

#define TARVIK_VERSION_MAJOR 1
#define TARVIK_VERSION_MINOR 0
#define TARVIK_VERSION_PATCH 0
#define TARVIK_VERSION_STRING "1.0.0"

/*
 * The catalogue of failures: every text that tarvik_last_error() can hold, and nothing
 * else. Compare the text against these instead of writing the words again.
 *
 * Three are formatted, and the header gives each as a fixed beginning (the _PREFIX,
 * what every such message starts with) and the printf format the library fills in,
 * which is that beginning followed by the rest:
 *   TARVIK_ERR_CONNECT_FAILED   "Connect failed to %s:%d"              host, port
 *   TARVIK_ERR_CONNECT_TIMEOUT  "Connect timeout after %d ms to %s:%d"  limit, host, port
 * The host is as the caller passed it, the port in signed decimal, and the whole text
 * is cut to 255 characters, so a long host may take the port (or more) with it: match
 * a formatted message on its _PREFIX.
 */
#define TARVIK_ERR_INVALID_HOST "Invalid host"         /* host NULL or empty */
#define TARVIK_ERR_INVALID_DURATION "Invalid duration" /* duration_ms 0 or less */
#define TARVIK_ERR_CANCELLED "Cancelled by user"       /* tarvik_cancel() seen */
#define TARVIK_ERR_DNS_FAILED "DNS resolution failed"  /* host and port did not resolve */
/* No resolved address took the connection (refused, unreachable, ...). */
#define TARVIK_ERR_CONNECT_FAILED_PREFIX "Connect failed to "
#define TARVIK_ERR_CONNECT_FAILED TARVIK_ERR_CONNECT_FAILED_PREFIX "%s:%d"
/* A connection attempt got no answer within the limit (3000 ms). */
#define TARVIK_ERR_CONNECT_TIMEOUT_PREFIX "Connect timeout after "
#define TARVIK_ERR_CONNECT_TIMEOUT TARVIK_ERR_CONNECT_TIMEOUT_PREFIX "%d ms to %s:%d"
/* A latency probe could not be sent whole. */
#define TARVIK_ERR_PING_SEND_FAILED "Ping send failed"
/* A probe's reply did not arrive whole within 2 s: no answer, the server closed the
 * connection, or receiving failed. */
#define TARVIK_ERR_PING_TIMEOUT "Ping timeout"
/* A throughput test's request, or upload data, could not be sent: the connection was
 * closed or reset under it. */
#define TARVIK_ERR_SEND_FAILED "Send failed"
/* Receiving download data failed with an error from the connection, in practice a
 * reset; a server that closes in order ends the download without one. */
#define TARVIK_ERR_RECV_FAILED "Recv failed"

/*
 * The same catalogue as one list, a row for each failure, for code that needs a table
 * of them (names, texts, a kind for each): TARVIK_FAILURES(X) expands X(NAME, word,
 * MATCH) once a row, in the order above. NAME is the macro's name after TARVIK_ERR_
 * (TARVIK_ERR_##NAME is the message), word the same name in lower case, and MATCH what
 * a message is recognised by: the whole text, or the _PREFIX of a formatted one. Only
 * macros: nothing is declared or exported.
 */
#define TARVIK_FAILURES(X)                                               \
  X(INVALID_HOST, invalid_host, TARVIK_ERR_INVALID_HOST)                 \
  X(INVALID_DURATION, invalid_duration, TARVIK_ERR_INVALID_DURATION)     \
  X(CANCELLED, cancelled, TARVIK_ERR_CANCELLED)                          \
  X(DNS_FAILED, dns_failed, TARVIK_ERR_DNS_FAILED)                       \
  X(CONNECT_FAILED, connect_failed, TARVIK_ERR_CONNECT_FAILED_PREFIX)    \
  X(CONNECT_TIMEOUT, connect_timeout, TARVIK_ERR_CONNECT_TIMEOUT_PREFIX) \
  X(PING_SEND_FAILED, ping_send_failed, TARVIK_ERR_PING_SEND_FAILED)     \
  X(PING_TIMEOUT, ping_timeout, TARVIK_ERR_PING_TIMEOUT)                 \
  X(SEND_FAILED, send_failed, TARVIK_ERR_SEND_FAILED)                    \
  X(RECV_FAILED, recv_failed, TARVIK_ERR_RECV_FAILED)

#if defined(TARVIK_BUILDING_LIBRARY)
#define TARVIK_API __attribute__((visibility("default")))
#else
#define TARVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Progress callback.
 *
 * phase:   "ping", "download", "upload" or "complete"; owned by the library, valid only
 *          during the call (copy it to keep it).
 * percent: progress of the current test, 0 to 100.
 * value:   a rate in Mbit/s (10^6 bits per second), or 0.0 where the report has none.
 *
 * Reports, in the order a test makes them:
 *   ("ping", 100*k/count, 0.0)  after each probe of tarvik_ping, on the calling thread;
 *   ("download"|"upload", percent, rate so far)  every 100 ms while a throughput test
 *       runs, on the library's progress thread, starting with (0, 0.0). percent is the
 *       share of the planned length at the report's 100 ms slot; the rate is the bytes
 *       counted so far over the time elapsed when they were counted;
 *   ("download"|"upload", 100, bytes over the planned length)  at most once, on the
 *       progress thread, when the planned length has run out before the test stopped
 *       the thread. This is not the result;
 *   ("download"|"upload", 100, result)  once when the test succeeds, on the calling
 *       thread, after the progress thread has ended. This last report of the test
 *       carries the result, the same value that the test function returns;
 *   ("complete", 100, 0.0)  once at the end of a successful tarvik_run_all.
 * Calls never overlap. Failures and cancellations make no report.
 * Inside the callback only tarvik_cancel(), tarvik_set_tick(), tarvik_result_json() and
 * tarvik_last_error() may be called; a callback must not start a test. The snapshot
 * read there is the latest published: during a test, the one it published when it
 * began (its phase word); at the closing report of a throughput test and at
 * "complete", the one with the result. The last error is never the running test's: a
 * test that fails writes its message after its last report.
 */
typedef void (*tarvik_tick_fn)(const char *phase, int percent, double value);

/* Clears the cancel request and the last error text. Returns 0. Optional: nothing else
 * needs it first; it re-arms the library after tarvik_cancel(). */
TARVIK_API int tarvik_init(void);

/* Does nothing: between calls the library holds no socket, thread or memory. */
TARVIK_API void tarvik_cleanup(void);

/* Registers the progress callback; NULL removes it. Takes effect from the next report,
 * also in the middle of a test. A report already under way on the progress thread is
 * not waited for: it may still arrive after tarvik_set_tick() returns, also after
 * tarvik_set_tick(NULL), so data that the callback uses must outlive that report.
 * Safe from any thread and from inside the callback. */
TARVIK_API void tarvik_set_tick(tarvik_tick_fn fn);

/* Asks the running test, and every later test, to stop; returns at once. The running
 * test fails with "Cancelled by user". The request stays until tarvik_init() or the
 * start of tarvik_run_all(). Safe from any thread and from inside the callback. */
TARVIK_API void tarvik_cancel(void);

/* Latency test: count probes (clamped to 1..1000), each on a fresh TCP connection.
 * Returns the mean probe time in ms (connection set-up included), or -1.0 with the
 * reason in tarvik_last_error(). The jitter is in the result snapshot. */
TARVIK_API double tarvik_ping(const char *host, int port, int count);

/* Download test: the server streams for duration_ms milliseconds (> 0). Returns the
 * throughput in Mbit/s, or -1.0 with the reason in tarvik_last_error(). */
TARVIK_API double tarvik_download(const char *host, int port, int duration_ms);

/* Upload test: the library streams for duration_ms milliseconds (> 0). Returns the
 * throughput in Mbit/s, or -1.0 with the reason in tarvik_last_error(). It counts the
 * bytes that the server had acknowledged when the time ran out, not the bytes handed
 * to the kernel (data still in the send buffer then is not counted); its progress
 * reports count acknowledged bytes too. However it ends, the connection ends with a
 * reset that discards what the kernel still holds: nothing of the upload moves after
 * the call returns. */
TARVIK_API double tarvik_upload(const char *host, int port, int duration_ms);

/* Full run: latency with 10 probes, then download, then upload, each throughput stage
 * lasting duration_ms. Clears a pending cancel request first. Returns 0 on success, -1
 * on failure; the figures are in the result snapshot. */
TARVIK_API int tarvik_run_all(const char *host, int port, int duration_ms);

/* The latest results as compact JSON, "{}" before the first test:
 * {"server":"host:port","ping_ms":..,"jitter_ms":..,"download_mbps":..,
 *  "upload_mbps":..,"duration_ms":..,"phase":".."}
 * Owned by the library (see the top of this header).
 *
 * "phase" is the test's word ("ping", "download", "upload") while a test runs and
 * "complete" after a success. After a failure it depends only on where the test failed:
 *   - at its entry checks (host, duration_ms, a pending cancel request): unchanged, and
 *     the snapshot is not rebuilt;
 *   - while setting up (connecting, sending the request, a latency probe that
 *     failed): the test's own word stays, as published when the test began;
 *   - while measuring (a cancel request seen during the test, a failed transfer, a
 *     failed or cancelled stage of tarvik_run_all): "error", and the snapshot is
 *     rebuilt. */
TARVIK_API const char *tarvik_result_json(void);

/* The message of the most recent failure, "" if none since tarvik_init(). A success
 * does not clear it: look at the return value to know whether a call failed. Owned by
 * the library (see the top of this header). */
TARVIK_API const char *tarvik_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
