/* The default machine's settings: the line it is wired to, the trace it writes, its clock
 * scale and what its console shows. A program may fill them before its first platform call
 * (the machine is made at that call and reads them once); a setting left NULL is taken from
 * the environment variable of its name: RS232C_LINE, RS232C_TRACE, RS232C_CLOCK_SCALE,
 * RS232C_CONSOLE. C API, usable from C and C++. */
#ifndef PLATFORM_SETTINGS_H
#define PLATFORM_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatformSettings {
  const char *line;        /* a line as RS232C_LINE takes it; unset there too: "sim" */
  const char *trace;       /* a trace file as RS232C_TRACE takes it; unset or empty: none */
  const char *clock_scale; /* 1 to 1000, as RS232C_CLOCK_SCALE; unset or empty: 1 */
  const char *console;     /* sjis or bytes, as RS232C_CONSOLE; unset: sjis */
} PlatformSettings;

/* The one record the default machine is made from. The strings stay the caller's and must
 * live until the machine is made. */
PlatformSettings *platform_settings(void);

/* The record with each NULL setting read from the environment (still NULL when unset). */
PlatformSettings platform_settings_resolved(void);

#ifdef __cplusplus
}
#endif

#endif
