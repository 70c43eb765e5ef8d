/* sigloader.h - the entries of the pattern update library (libsigloader);
 * DnLoadPtnFile is exported by the program sigfetch too.
 *
 * The calling process has initialised the platform (NotesInitExtended or
 * NotesInitDataDir) and runs in the pattern directory, the data directory.
 */
#ifndef SIGUPDATE_SIGLOADER_H
#define SIGUPDATE_SIGLOADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One complete update as the configuration says (download, or the pattern
 * database when PatternSource is "1"); the outcome is shown with the
 * platform's message call. Answers 1 after a failure, else the answer of
 * the success message (1, its OK). */
int PatternDownLoad(void);

/* The bare download: the installed version as text, the pattern directory,
 * the proxy host ("" or NULL: direct) and the proxy port text. Update host
 * and CGI path are those the last configuration read of this process
 * loaded (PatternDownLoad reads it). Answers the installed version or a
 * negative result:
 *   -1 no socket           -2 no proxy connection   -3 no update host
 *   connection, or the body's length differs        -4 request not sent
 *   -5 a work file         -6 a text page           -7 length 0
 *   -8 not a pattern set   -9 no valid length or version
 *   -10 over the size limit                          -11 time limit
 *   -12 another update of the directory is running */
int32_t DnLoadPtnFile(const char* version, const char* directory, const char* proxyHost,
                      const char* proxyPort);

#ifdef __cplusplus
}
#endif

#endif /* SIGUPDATE_SIGLOADER_H */
