#!/usr/bin/env bash
# Checks the example Prometheus files with promtool: the rules files (the server's and
# the recorded runs') parse, their unit tests pass (each alert fires on what should
# raise it and not on a healthy instance), and the scrape configuration is valid with
# the rules file it names.
#
#   check-prometheus-files.sh DIR   (DIR: packaging/prometheus)
set -euo pipefail
dir=${1:?usage: check-prometheus-files.sh DIR}
cd "$dir"
promtool check rules tarvik-server-rules.yml
promtool test rules tarvik-server-rules.test.yml
promtool check config tarvik-server-scrape.yml
promtool check rules tarvik-record-rules.yml
promtool test rules tarvik-record-rules.test.yml
