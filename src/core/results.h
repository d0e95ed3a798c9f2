// The result record: binding it to a server, setting its phase and publishing it as
// the JSON snapshot.
#ifndef TARVIK_CORE_RESULTS_H
#define TARVIK_CORE_RESULTS_H

namespace tarvik {

inline constexpr const char *PHASE_IDLE = "idle";
inline constexpr const char *PHASE_PING = "ping";
inline constexpr const char *PHASE_DOWNLOAD = "download";
inline constexpr const char *PHASE_UPLOAD = "upload";
inline constexpr const char *PHASE_COMPLETE = "complete";
inline constexpr const char *PHASE_ERROR = "error";

// Binds the record to the server text "host:port". The same text keeps the earlier
// results (and stores duration_ms when it is above 0); another text clears the record.
void select_server(const char *host, int port, int duration_ms);

// Rebuilds the JSON snapshot from the record.
void publish_results();

void set_phase(const char *phase);

// Publishes if a server has ever been selected.
void publish();

// Sets the phase and publishes, the step that every test takes at each phase change.
void set_phase_and_publish(const char *phase);

}  // namespace tarvik

#endif
