/* vzmatch: many DDS participants in one process, each with one reliable
 * writer and one reader of one topic, reporting how many of the expected
 * writers its readers have matched. The end-to-end tests and the match-time
 * benchmark start one or more of these per LAN and read the lines:
 *   "matched <n>/<expected> after <s> s"   whenever the count grew (at most
 *                                          once per report interval)
 *   "all matched after <s> s"              once, when every reader has
 *                                          matched every expected writer
 *   "final matched <n>/<expected> after <s> s"  on the way out
 *   "participant <prefix>"                  each participant's GUID prefix
 *                                          (hex), once started
 *   "short <reader-prefix> <n>: <writer prefixes>"  on SIGUSR1, for each
 *                                          reader that did not match all
 *                                          expected writers: the participant
 *                                          prefixes of those it did match, so
 *                                          that a harness can name the
 *                                          writers missed; then "shorts
 *                                          listed"
 * <expected> is the participant count times the writers each reader must
 * match (every writer of the domain, its own participant's included).
 * The process runs until SIGINT/SIGTERM or the optional time limit; it
 * exits 0 when everything matched at some point (peers that left before the
 * end do not count against it), 1 when not, 2 on bad arguments or a DDS
 * failure. Discovery settings come from CYCLONEDDS_URI as for any
 * Cyclone DDS application. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dds/dds.h"
#include "beat.h"

static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t shorts_requested;

static void on_shorts(int sig)
{
  (void)sig;
  shorts_requested = 1;
}

static void on_stop(int sig)
{
  (void)sig;
  stop_requested = 1;
}

static double now_s(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void print_prefix(const dds_guid_t *g)
{
  for (int i = 0; i < 12; i++)
    printf("%02x", g->v[i]);
}

/* A reader short of writers: its own participant's prefix, then the
 * prefixes of the writers it matched. */
static void print_short(dds_entity_t reader, long per_reader)
{
  dds_guid_t own;
  dds_instance_handle_t handles[1024];
  int32_t n = dds_get_matched_publications(reader, handles, 1024);
  if (n < 0 || n >= per_reader || dds_get_guid(reader, &own) != DDS_RETCODE_OK)
    return;
  printf("short ");
  print_prefix(&own);
  printf(" %d:", (int)n);
  for (int32_t i = 0; i < n && i < 1024; i++) {
    dds_builtintopic_endpoint_t *w = dds_get_matched_publication_data(reader, handles[i]);
    if (w == NULL)
      continue;
    printf(" ");
    print_prefix(&w->key);
    dds_builtintopic_free_endpoint(w);
  }
  printf("\n");
}

static int parse_long(const char *s, long lo, long hi, long *out)
{
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
    return -1;
  *out = v;
  return 0;
}

static void usage(void)
{
  fprintf(stderr,
          "usage: vzmatch <domain-id> <participants> <writers-expected-per-reader> [seconds] [topic]\n"
          "  domain-id 0-232; participants 1-1000; writers-expected-per-reader 1-100000,\n"
          "  every writer of the domain including this process's own; seconds 0 (default)\n"
          "  runs until SIGINT/SIGTERM; topic defaults to \"vzmatch\"\n");
}

int main(int argc, char **argv)
{
  long domain, count, per_reader, seconds = 0;
  const char *topic_name = "vzmatch";
  if (argc < 4 || argc > 6 || parse_long(argv[1], 0, 232, &domain) != 0 ||
      parse_long(argv[2], 1, 1000, &count) != 0 || parse_long(argv[3], 1, 100000, &per_reader) != 0 ||
      (argc >= 5 && parse_long(argv[4], 0, 86400, &seconds) != 0)) {
    usage();
    return 2;
  }
  if (argc == 6) {
    if (argv[5][0] == '\0') {
      usage();
      return 2;
    }
    topic_name = argv[5];
  }
  setvbuf(stdout, NULL, _IOLBF, 0);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sa.sa_handler = on_shorts;
  sigaction(SIGUSR1, &sa, NULL);

  dds_entity_t *participants = calloc((size_t)count, sizeof *participants);
  dds_entity_t *readers = calloc((size_t)count, sizeof *readers);
  if (participants == NULL || readers == NULL) {
    fprintf(stderr, "vzmatch: out of memory\n");
    return 2;
  }

  int rc = 2;
  const double start = now_s();
  dds_qos_t *qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  for (long i = 0; i < count; i++) {
    participants[i] = dds_create_participant((dds_domainid_t)domain, NULL, NULL);
    if (participants[i] < 0) {
      fprintf(stderr, "vzmatch: participant %ld: %s\n", i, dds_strretcode(participants[i]));
      goto out;
    }
    dds_entity_t topic = dds_create_topic(participants[i], &vzmatch_Beat_desc, topic_name, NULL, NULL);
    if (topic < 0) {
      fprintf(stderr, "vzmatch: topic: %s\n", dds_strretcode(topic));
      goto out;
    }
    dds_entity_t writer = dds_create_writer(participants[i], topic, qos, NULL);
    readers[i] = dds_create_reader(participants[i], topic, qos, NULL);
    if (writer < 0 || readers[i] < 0) {
      fprintf(stderr, "vzmatch: endpoints of participant %ld: %s\n", i,
              dds_strretcode(writer < 0 ? writer : readers[i]));
      goto out;
    }
  }
  for (long i = 0; i < count; i++) {
    dds_guid_t g;
    if (dds_get_guid(participants[i], &g) == DDS_RETCODE_OK) {
      printf("participant ");
      print_prefix(&g);
      printf("\n");
    }
  }
  printf("started %ld participants in domain %ld after %.1f s\n", count, domain, now_s() - start);

  /* Polling the matched counts is cheap at these numbers and keeps the
   * output to one line per interval however fast matches arrive. */
  const long expected = count * per_reader;
  const double report_interval = 0.5;
  long reported = -1;
  double last_report = 0.0;
  int all_matched = 0;
  long matched = 0;
  while (!stop_requested) {
    matched = 0;
    for (long i = 0; i < count; i++) {
      dds_subscription_matched_status_t st;
      if (dds_get_subscription_matched_status(readers[i], &st) == DDS_RETCODE_OK)
        matched += st.current_count < (uint32_t)per_reader ? (long)st.current_count : per_reader;
    }
    const double t = now_s();
    if (matched != reported && (t - last_report >= report_interval || matched == expected)) {
      printf("matched %ld/%ld after %.1f s\n", matched, expected, t - start);
      reported = matched;
      last_report = t;
    }
    /* Asked by a harness before it stops any process: a stop deletes
     * writers that the other processes' readers would then miss. */
    if (shorts_requested) {
      shorts_requested = 0;
      for (long i = 0; i < count; i++)
        print_short(readers[i], per_reader);
      printf("shorts listed\n");
    }
    if (!all_matched && matched == expected) {
      printf("all matched after %.1f s\n", t - start);
      all_matched = 1;
    }
    if (seconds > 0 && t - start >= (double)seconds)
      break;
    dds_sleepfor(DDS_MSECS(50));
  }
  printf("final matched %ld/%ld after %.1f s\n", matched, expected, now_s() - start);
  rc = all_matched ? 0 : 1;

out:
  dds_delete_qos(qos);
  for (long i = 0; i < count; i++)
    if (participants[i] > 0)
      dds_delete(participants[i]);
  free(readers);
  free(participants);
  return rc;
}
