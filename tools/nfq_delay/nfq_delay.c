/* Holds every packet of one netfilter queue for a fixed time, then lets it through: a path delay
 * for benchmarks on kernels without netem. Run one per network namespace, fed by a rule such as
 *   iptables -t mangle -A PREROUTING -i <veth> -j NFQUEUE --queue-num 0 --queue-bypass
 * (hold at the receiver's PREROUTING: held at the sender, packets count against its socket budget).
 *
 * usage: nfq_delay <queue-number> <delay-microseconds>
 * Ends on SIGTERM or SIGINT; packets still held are let through first. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#define MAX_HELD 65536u

struct held {
  uint32_t id;
  int64_t due_ns;
};

static struct held ring[MAX_HELD];
static uint32_t head, count;
static int64_t delay_ns;
static volatile sig_atomic_t stopping;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  if (count == MAX_HELD) return nfq_set_verdict(qh, id, NF_DROP, 0, NULL);
  ring[(head + count) % MAX_HELD] = (struct held){id, now_ns() + delay_ns};
  ++count;
  return 0;
}

static void release_due(struct nfq_q_handle *qh, int64_t until) {
  while (count > 0 && ring[head].due_ns <= until) {
    nfq_set_verdict(qh, ring[head].id, NF_ACCEPT, 0, NULL);
    head = (head + 1) % MAX_HELD;
    --count;
  }
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <queue-number> <delay-microseconds>\n", argv[0]);
    return 2;
  }
  const uint16_t queue = (uint16_t)strtoul(argv[1], NULL, 10);
  delay_ns = (int64_t)strtoll(argv[2], NULL, 10) * 1000;

  struct nfq_handle *h = nfq_open();
  if (!h) {
    perror("nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);
  if (nfq_bind_pf(h, AF_INET) < 0) {
    perror("nfq_bind_pf");
    return 1;
  }
  struct nfq_q_handle *qh = nfq_create_queue(h, queue, &on_packet, NULL);
  if (!qh) {
    perror("nfq_create_queue");
    return 1;
  }
  /* Only the packet id is needed: the verdict leaves the packet as it is. */
  nfq_set_mode(qh, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(qh, MAX_HELD);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 64u << 20);
  const int fd = nfq_fd(h);
  const int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  fprintf(stderr, "nfq_delay: queue %u, %lld us\n", queue, (long long)(delay_ns / 1000));

  static char buf[1 << 16];
  while (!stopping) {
    struct timespec wait = {1, 0};
    if (count > 0) {
      int64_t left = ring[head].due_ns - now_ns();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, NULL);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buf, (int)n);
      }
    }
    release_due(qh, now_ns());
  }
  release_due(qh, INT64_MAX);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
