#!/usr/bin/env bash
# The Prometheus rules: `promtool check rules` finds nothing to say, and
# `promtool test rules` fires each alert from the synthetic series of
# orvenna-rules.test.yml (and only where it should).
set -euo pipefail
cd "$(dirname "$0")/../../packaging/prometheus"
promtool check rules orvenna-rules.yml
promtool test rules orvenna-rules.test.yml
