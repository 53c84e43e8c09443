// The routing decision: one copy of a message, offered to exactly the data
// spaces that should see it, each at its level.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/gds.h"
#include "core/rs_mesh.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

#define YELLOW_INTERNAL "\033[33mInternal\033[0m"
#define BLUE_EXTERNAL "\033[34mExternal\033[0m"

namespace {

const char *builtin_name(uint32_t writer_id) {
  switch (writer_id) {
    case 0x000003c2:
    case 0x000003c7:
      return "BuiltinPublications";
    case 0x000004c2:
    case 0x000004c7:
      return "BuiltinSubscriptions";
    case 0x000100c2:
    case 0x000100c7:
      return "BuiltinParticipant";
    case 0x000200c2:
    case 0x000200c7:
      return "BuiltinParticipantMessage";
    default:
      return nullptr;
  }
}

bool internal(const gds *g) { return g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL); }

// Data spaces that took a message and are to be woken once gds_lock is
// released (a wake-up mutex is taken alone). Each is held until woken: one
// unlinked meanwhile is not freed under the wake-up.
struct wake_list {
  gds *spaces[64];
  uint32_t count = 0;
  void add(gds *g) {
    if (count < 64 && gds_hold(g)) spaces[count++] = g;
  }
  void kick() {
    for (uint32_t i = 0; i < count; i++) {
      gds_tx_kick(spaces[i]);
      gds_unhold(spaces[i]);
    }
  }
};

void offer(rs *s, gds *u, rs_ref *ref, const uint8_t *level_key, wake_list *wake) {
  int32_t level = internal(u) ? 0 : rs_get_prio_level_by_guid(s, level_key);
  // The decision's own count keeps the buffer alive, so this cannot meet
  // a released one.
  ref->refcount.fetch_add(1);
  if (!gds_enqueue_message(u, ref, level))
    ref_release(ref);
  else if (wake != nullptr)
    wake->add(u);
}

}  // namespace

void rs_schedule(rs *service, gds *src, gds *dst, const uint8_t *message, int64_t len) noexcept {
  rtps_read_context ctx;
  rtps_read_message(rtps_init_read_context(&ctx, message, len), false, len);
  rs_schedule_parsed(service, src, dst, ctx);
}

void rs_schedule_parsed(rs *service, gds *src, gds *dst, const rtps_read_context &ctx) noexcept {
  rs_ref *ref = ref_create(ctx.message, ctx.message_len, true);
  if (ref == nullptr) return;
  int32_t d = extract_domain(service, &ctx);
  ref_describe(ref, ctx, d);
  ref->view.from_peer = src != nullptr && !internal(src);

  const uint8_t *topic_prefix = nullptr;
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    uint8_t id = ctx.submessages[i].submessage_id;
    if (id == RTPS_HEARTBEAT || id == RTPS_GAP || id == RTPS_HEARTBEAT_FRAG || id == RTPS_DATA ||
        id == RTPS_DATA_FRAG) {
      topic_prefix = ctx.src_prefix;
      break;
    }
    if (id == RTPS_ACKNACK || id == RTPS_NACK_FRAG) {
      topic_prefix = ctx.dst_prefix;
      break;
    }
  }
  const bool builtin = rtps_entity_is_builtin(ctx.writer_id);
  const char *topic = nullptr;
  char topic_copy[256];
  if (builtin) {
    topic = builtin_name(ctx.writer_id);
  } else if (topic_prefix != nullptr) {
    uint8_t key[16];
    rs_make_guid(key, topic_prefix, ctx.writer_id);
    pthread_mutex_lock(&service->endpoint_lock);
    // Copied: a removal frees the stored name once the lock is released.
    auto *stored =
        reinterpret_cast<const char *>(service->topic_names->get(service->topic_names, reinterpret_cast<uint64_t>(key)));
    if (stored != nullptr) {
      size_t n = strnlen(stored, sizeof topic_copy - 1);
      memcpy(topic_copy, stored, n);
      topic_copy[n] = 0;
      topic = topic_copy;
    }
    pthread_mutex_unlock(&service->endpoint_lock);
  }
  // Topic names come from the network: escaped for the Schedule lines.
  char shown[1024] = "";
  if (topic != nullptr && wlog_on(WLOG_DEBUG)) wlog_escape(topic, shown, sizeof shown);
  uint8_t level_key[16];
  rs_make_guid(level_key, ctx.src_prefix, ctx.writer_id);
  const bool e2e = service->config->enable_E2E_routing;
  // Multicast is woken for too, under a limit as well: waiting for the next
  // 15 ms pass adds that much to every message without a destination (a
  // DDS writer's data to a single reader among them) and holds a reliable
  // stream far below the limit.
  wake_list wake;

  // What another router passed on already carries its mark: it goes no further than the local network.
  const bool relayed = !internal(src) && gds_is_relayed(ctx.message, static_cast<size_t>(ctx.message_len));
  // A peer that hears the writer's own router first-hand gets its traffic
  // from there: in a full mesh each sample crosses each link once.
  uint64_t heard[GDS_HEARD_BY] = {};
  if (e2e && dst == nullptr && !internal(src)) gds_heard_by(service, ctx.src_prefix, heard);
  const auto first_hand = [&heard](const gds *u) {
    return !internal(u) && std::find(heard, heard + GDS_HEARD_BY, rs_network_key(u->addr.load(), u->port.load())) !=
                               heard + GDS_HEARD_BY;
  };
  const auto eligible = [&](const gds *u) {
    return rs_mesh_eligible(src->type, u->type, u == src, dst != nullptr, e2e, relayed) && !u->standby.load() &&
           !first_hand(u) &&
           (internal(src) || internal(u) || gds_may_relay(src, u));
  };

  pthread_mutex_lock(&service->gds_lock);
  if (dst != nullptr) {
    if (eligible(dst)) {
      if (internal(src))
        WLOG_D(RS_TAG "Schedule (" YELLOW_INTERNAL " -> " BLUE_EXTERNAL ", Unicast, '%s')", shown);
      else
        WLOG_D(RS_TAG "Schedule (" BLUE_EXTERNAL " -> %s, Unicast, '%s')",
               internal(dst) ? YELLOW_INTERNAL : BLUE_EXTERNAL, shown);
      offer(service, dst, ref, level_key, nullptr);
      wake.add(dst);
    }
  } else {
    ql_map_view *spaces = service->gds_by_addr->value_set;
    ql_iterator it;
    spaces->iterator->init(&it, spaces);
    while (spaces->iterator->has_next(&it)) {
      auto *u = reinterpret_cast<gds *>(spaces->iterator->next(&it));
      if (!eligible(u) || (!builtin && !gds_has_topic_reader(u, d, topic))) continue;
      if (internal(src))
        WLOG_D(RS_TAG "Schedule (" YELLOW_INTERNAL " -> " BLUE_EXTERNAL ", Multicast, '%s')", shown);
      else
        WLOG_D(RS_TAG "Schedule (" BLUE_EXTERNAL " -> %s, Multicast, '%s')",
               internal(u) ? YELLOW_INTERNAL : BLUE_EXTERNAL, shown);
      offer(service, u, ref, level_key, &wake);
    }
  }
  pthread_mutex_unlock(&service->gds_lock);
  ref_release(ref);
  wake.kick();
}
