/* Holds every packet of one netfilter queue for a fixed time, then lets it through: a path delay
 * for benchmarks and tests on kernels without netem. Run one per network namespace, fed by a rule
 * such as
 *   iptables -t mangle -A PREROUTING -i <veth> -j NFQUEUE --queue-num 0 --queue-bypass
 * (nft's own queue statement needs a kernel module these kernels lack; iptables-nft's NFQUEUE
 * target works). Hold at the receiver's PREROUTING: held at the sender, packets count against its
 * socket budget.
 *
 * usage: nfq_delay [-f EVERY] <queue-number> <delay-microseconds>
 *   -f EVERY  flips one bit in the middle of the UDP payload of every EVERY-th UDP datagram whose
 *             payload holds at least 64 bytes, and rewrites the UDP checksum so the kernel still
 *             delivers it: the damage reaches the receiving program, not the checksum check.
 * Ends on SIGTERM or SIGINT; packets still held are let through first. With -f the last line on
 * standard error is "nfq_delay: flipped N of M udp datagrams" (M counts those large enough). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#define MAX_HELD 65536u
#define MIN_FLIP_PAYLOAD 64u

struct held {
  uint32_t id;
  int64_t due_ns;
  unsigned char *data; /* the rewritten packet, or NULL to let the original through */
  uint32_t len;
};

static struct held ring[MAX_HELD];
static uint32_t head, count;
static int64_t delay_ns;
static uint64_t flip_every; /* 0: no flipping */
static uint64_t udp_seen, udp_flipped;
static volatile sig_atomic_t stopping;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint32_t sum_bytes(uint32_t sum, const unsigned char *p, size_t n) {
  for (; n > 1; n -= 2, p += 2) sum += (uint32_t)(p[0] << 8 | p[1]);
  if (n == 1) sum += (uint32_t)(p[0] << 8);
  return sum;
}

static uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

/* The UDP checksum over the pseudo-header (the addresses at `addrs`, `addr_len` bytes in all), the
 * header with its checksum field zeroed, and the payload. */
static uint16_t udp_checksum(const unsigned char *addrs, size_t addr_len, unsigned char *udp, uint32_t udp_len) {
  udp[6] = udp[7] = 0;
  uint32_t sum = sum_bytes(0, addrs, addr_len);
  sum += IPPROTO_UDP;
  sum += udp_len;
  sum = sum_bytes(sum, udp, udp_len);
  uint16_t c = fold(sum);
  return c == 0 ? 0xffff : c;
}

/* Finds the UDP header of an IPv4 or IPv6 packet (IPv6 without extension headers). */
static unsigned char *find_udp(unsigned char *pkt, uint32_t len, uint32_t *udp_len, const unsigned char **addrs,
                               size_t *addr_len) {
  if (len < 1) return NULL;
  const unsigned version = pkt[0] >> 4;
  uint32_t off = 0;
  if (version == 4) {
    if (len < 20) return NULL;
    off = (uint32_t)(pkt[0] & 0x0f) * 4;
    if (off < 20 || len < off + 8 || pkt[9] != IPPROTO_UDP) return NULL;
    /* A fragment other than the first carries no UDP header. */
    if ((((uint32_t)pkt[6] << 8 | pkt[7]) & 0x3fff) != 0) return NULL;
    *addrs = pkt + 12;
    *addr_len = 8;
  } else if (version == 6) {
    off = 40;
    if (len < off + 8 || pkt[6] != IPPROTO_UDP) return NULL;
    *addrs = pkt + 8;
    *addr_len = 32;
  } else {
    return NULL;
  }
  unsigned char *udp = pkt + off;
  const uint32_t ulen = (uint32_t)udp[4] << 8 | udp[5];
  if (ulen < 8 || ulen > len - off) return NULL;
  *udp_len = ulen;
  return udp;
}

/* A rewritten copy of the packet when this one is to be flipped, else NULL. */
static unsigned char *maybe_flip(const unsigned char *pkt, int len, uint32_t *out_len) {
  if (flip_every == 0 || len <= 0) return NULL;
  /* The verdict message pads the packet to 4 bytes and reads the padding from this buffer. */
  unsigned char *copy = calloc(((size_t)len + 3) & ~(size_t)3, 1);
  if (!copy) return NULL;
  memcpy(copy, pkt, (size_t)len);
  uint32_t udp_len = 0;
  const unsigned char *addrs = NULL;
  size_t addr_len = 0;
  unsigned char *udp = find_udp(copy, (uint32_t)len, &udp_len, &addrs, &addr_len);
  if (!udp || udp_len - 8 < MIN_FLIP_PAYLOAD || ++udp_seen % flip_every != 0) {
    free(copy);
    return NULL;
  }
  const uint32_t payload = udp_len - 8;
  udp[8 + payload / 2] ^= (unsigned char)(1u << (udp_seen % 8));
  const uint16_t c = udp_checksum(addrs, addr_len, udp, udp_len);
  udp[6] = (unsigned char)(c >> 8);
  udp[7] = (unsigned char)c;
  ++udp_flipped;
  *out_len = (uint32_t)len;
  return copy;
}

static void verdict(struct nfq_q_handle *qh, struct held *h) {
  nfq_set_verdict(qh, h->id, NF_ACCEPT, h->data ? h->len : 0, h->data);
  free(h->data);
  h->data = NULL;
}

static int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  if (count == MAX_HELD) return nfq_set_verdict(qh, id, NF_DROP, 0, NULL);
  struct held h = {id, now_ns() + delay_ns, NULL, 0};
  if (flip_every != 0) {
    unsigned char *pkt = NULL;
    const int len = nfq_get_payload(nfa, &pkt);
    h.data = maybe_flip(pkt, len, &h.len);
  }
  if (delay_ns == 0) {
    verdict(qh, &h);
    return 0;
  }
  ring[(head + count) % MAX_HELD] = h;
  ++count;
  return 0;
}

static void release_due(struct nfq_q_handle *qh, int64_t until) {
  while (count > 0 && ring[head].due_ns <= until) {
    verdict(qh, &ring[head]);
    head = (head + 1) % MAX_HELD;
    --count;
  }
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static void usage(const char *self) {
  fprintf(stderr, "usage: %s [-f EVERY] <queue-number> <delay-microseconds>\n", self);
}

int main(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "f:")) != -1) {
    if (opt != 'f') {
      usage(argv[0]);
      return 2;
    }
    char *end = NULL;
    flip_every = strtoull(optarg, &end, 10);
    if (*optarg == '\0' || *end != '\0' || flip_every == 0) {
      usage(argv[0]);
      return 2;
    }
  }
  if (argc - optind != 2) {
    usage(argv[0]);
    return 2;
  }
  const uint16_t queue = (uint16_t)strtoul(argv[optind], NULL, 10);
  delay_ns = (int64_t)strtoll(argv[optind + 1], NULL, 10) * 1000;
  if (delay_ns < 0) delay_ns = 0;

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
  /* Without flipping only the packet id is needed: the verdict leaves the packet as it is. */
  if (flip_every != 0) nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xffff);
  else nfq_set_mode(qh, NFQNL_COPY_META, 0);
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
  if (flip_every != 0)
    fprintf(stderr, "nfq_delay: queue %u, %lld us, flipping a bit in one of every %llu udp datagrams\n", queue,
            (long long)(delay_ns / 1000), (unsigned long long)flip_every);
  else
    fprintf(stderr, "nfq_delay: queue %u, %lld us\n", queue, (long long)(delay_ns / 1000));

  static char buf[1 << 17];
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
  if (flip_every != 0)
    fprintf(stderr, "nfq_delay: flipped %llu of %llu udp datagrams\n", (unsigned long long)udp_flipped,
            (unsigned long long)udp_seen);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
