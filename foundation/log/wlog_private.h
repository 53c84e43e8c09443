// Shared between the logger's own files only.
#pragma once

#include "foundation/log/wlog.h"

#include <cstdarg>
#include <ctime>

wlog_time wlog_now_cached();
const struct tm *wlog_cached_tm();
int wlog_format_prefix(char *buf, size_t size, const wlog_logger *l, uint32_t level, wlog_time now);
int64_t wlog_prefix(FILE *f, const wlog_logger *l, uint32_t level, wlog_time now);

// File sink: 0 / -1; on failure nothing is left open.
int wlog_file_open_first(wlog_logger *l);
// Called with the lock held; returns the bytes the line added to its file.
int64_t wlog_file_write(wlog_logger *l, uint32_t level, const uint8_t *data, size_t length, const char *format, va_list ap);
// Formats the name of file `index` opened at `now` into buf (2048 bytes).
void wlog_file_name(char *buf, size_t size, const wlog_logger *l, uint32_t index, wlog_time now);
