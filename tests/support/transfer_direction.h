// The two directions of a throughput test, for the suites that run each of their cases
// both ways: what differs is the function, its request byte on the wire, the phase of
// its reports and its figure in the snapshot.
#ifndef TARVIK_TESTS_SUPPORT_TRANSFER_DIRECTION_H
#define TARVIK_TESTS_SUPPORT_TRANSFER_DIRECTION_H

#include "snapshot.h"
#include "tarvik.h"

namespace tarvik_test {

struct transfer_direction {
  double (*run)(const char *host, int port, int duration_ms);
  int request;
  const char *phase;
  double snapshot::*figure;
};

inline const transfer_direction DOWNLOAD = {tarvik_download, 'D', "download",
                                            &snapshot::download_mbps};
inline const transfer_direction UPLOAD = {tarvik_upload, 'U', "upload", &snapshot::upload_mbps};

}  // namespace tarvik_test

#endif
