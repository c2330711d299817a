// Scan jobs of the simulated scanner: the scan request, the open job and its
// page polls, retries and end, and the bulk-in queue that replies and page
// blocks wait in until they are read.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "simulator/state.h"

namespace dvd {
namespace sim {

namespace {

// Splits at the first comma: "210,297" gives 210 and 297. Text that is no number reads as 0 and so
// fails; without a comma the array is left untouched.
bool ParseCustom(const std::string& text, int32_t custom[2]) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  custom[0] = std::atoi(text.substr(0, comma).c_str());
  custom[1] = std::atoi(text.substr(comma + 1).c_str());
  return custom[0] > 0 && custom[1] > 0;
}

}  // namespace

// ------------------------------------------------------------ the queue

void Simulator::State::Push(Item item) {
  queue.push_back(std::move(item));
  Wake();
}

void Simulator::State::PushReply(std::vector<uint8_t> bytes) {
  Item item;
  item.bytes = std::move(bytes);
  Push(std::move(item));
}

// Removes page data and the job end but keeps replies, in their order, so an answer already queued
// can still be read.
void Simulator::State::DropStream() {
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [](const Item& i) { return i.kind != ItemKind::kReply; }),
              queue.end());
}

bool Simulator::State::Queued(ItemKind kind) const {
  for (const Item& i : queue)
    if (i.kind == kind) return true;
  return false;
}

// Returns -1 when nothing is queued, 0 when the read fails with *error set, and 1 when it succeeds
// with *got bytes, which may be none.
int Simulator::State::Take(uint8_t* buffer, uint32_t size, uint32_t limit, uint32_t* got,
                           uint32_t* error, bool* pageData) {
  // A scripted failure may cover several reads. The last of them puts the page back at the front,
  // to be sent again from its first block.
  if (failReadsLeft > 0) {
    *error = failError;
    if (--failReadsLeft == 0) QueueInflight(true);
    return 0;
  }
  if (queue.empty()) return -1;
  Item& front = queue.front();
  // The first block is made here, before the failures are compared, because NextBlock gives it its
  // number.
  if (front.kind == ItemKind::kPage && front.block == 0) NextBlock(front);
  if (front.kind == ItemKind::kPage) {
    for (FailureSlot& slot : failures) {
      const ReadFailure& f = slot.failure;
      if (slot.used || f.page != front.page || f.block != front.block) continue;
      slot.used = true;
      // Copied because the erase below destroys the item that front refers to.
      const uint32_t page = front.page;
      queue.erase(std::remove_if(queue.begin(), queue.end(),
                                 [page](const Item& i) {
                                   return i.kind == ItemKind::kPage && i.page == page;
                                 }),
                  queue.end());
      failError = f.error;
      *error = f.error;
      // This read is the first failure: reads 3 leaves 2 more to fail, and reads 0 acts like 1.
      failReadsLeft = f.reads > 0 ? f.reads - 1 : 0;
      if (failReadsLeft == 0) QueueInflight(true);
      return 0;
    }
  }
  *pageData = front.kind == ItemKind::kPage;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, limit, front.bytes.size()}));
  if (n > 0) std::memcpy(buffer, front.bytes.data(), n);
  *got = n;
  // A read smaller than the block takes its beginning; the rest stays in front for the next read.
  if (n < front.bytes.size()) {
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + n);
    return 1;
  }
  if (front.kind == ItemKind::kPage && !front.last) {
    NextBlock(front);
    return 1;
  }
  const bool pageDone = front.kind == ItemKind::kPage;
  const uint32_t page = front.page;
  queue.pop_front();
  // The page counts as sent once its last byte is taken. lastSent lets Retry ask for it again; a
  // cancelled job does not move on.
  if (pageDone && jobOpen) {
    lastSent = page;
    if (!cancelled) nextPage = page + 1;
    inflight = false;
  }
  return 1;
}

// ------------------------------------------------------------ jobs

void Simulator::State::Scan(const uint8_t* data, uint32_t size) {
  ScanRequest req = ParseScanRequest(data, size);
  requests.push_back(req);
  DropStream();
  if (!req.valid) {
    PushReply(Message(0x81, 0x82));
    return;
  }
  // Each valid request uses up one queued script, even if it is then refused; with none queued the
  // default job applies.
  Job script = opt.job;
  if (!queuedJobs.empty()) {
    script = queuedJobs.front();
    queuedJobs.pop_front();
  }
  jobOpen = false;
  uint8_t st = script.ackStatus;
  uint32_t w = 0, h = 0;
  int32_t custom[2] = {0, 0};
  ParseCustom(opt.machine.C, custom);
  // A scan area that holds nothing of the paper cannot be scanned.
  if ((script.width == 0 || script.height == 0) && !RequestedPageSize(req, custom, &w, &h))
    st = 0x82;
  if (!script.ackSilent) PushReply(Message(0x81, st));
  // A silent script gives neither a reply nor a job. Of the statuses, these three open the job.
  if (!script.ackSilent && (st == 0x80 || st == 0x8A || st == 0x8B)) OpenJob(script, req);
}

void Simulator::State::CloseJob() {
  jobOpen = false;
  DropStream();
  failReadsLeft = 0;
  inflight = false;
}

// Resets all that the previous job left behind, so poll counts, conditions and failures start
// afresh.
void Simulator::State::OpenJob(const Job& script, const ScanRequest& req) {
  jobOpen = true;
  job = script;
  request = req;
  ++jobNumber;
  // A sheet from the feeder gives one page, or front and back.
  const uint64_t sides = req.B == "DUPLEX" ? 2 : 1;
  // The product is taken in 64 bits and capped one below the maximum, so that jobPages + 1 cannot
  // wrap. Three sheets in DUPLEX give 6 pages; TABLE gives one whatever the script says.
  jobPages = req.F == "TABLE"
                 ? 1
                 : static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX - 1, script.pages * sides));
  width = script.width;
  height = script.height;
  if (width == 0 || height == 0) {
    int32_t custom[2] = {0, 0};
    ParseCustom(opt.machine.C, custom);
    RequestedPageSize(req, custom, &width, &height);
  }
  nextPage = 1;
  lastSent = 0;
  cancelled = false;
  pollTarget = targetPolls = notYetGiven = 0;
  jamChecks = 0;
  brokenLeft.clear();
  // A page listed twice is sent broken twice and whole the third time.
  for (uint32_t p : script.brokenPages) ++brokenLeft[p];
  conditions.clear();
  for (const Condition& c : script.conditions) conditions.push_back({c, false});
  failures.clear();
  for (const ReadFailure& f : script.readFailures) failures.push_back({f, false});
  inflight = false;
  inflightPage = 0;
  failReadsLeft = 0;
}

// Starts a new sending of the page and uses up one of its broken turns. A restart after failed
// reads goes through QueueInflight alone, so it repeats the same sending, broken or not, without a
// new record.
void Simulator::State::QueuePage(uint32_t page) {
  bool broken = false;
  auto b = brokenLeft.find(page);
  if (b != brokenLeft.end() && b->second > 0) {
    broken = true;
    --b->second;
  }
  // Page 3 of a job with firstPage 5 shows pattern 7, and shows it again when resent.
  const uint32_t pattern = job.firstPage + page - 1;
  PageRecord rec;
  rec.job = jobNumber;
  rec.page = page;
  rec.pattern = pattern;
  rec.width = width;
  rec.height = height;
  const StreamKind kind = KindOf(request);
  rec.colour = kind == StreamKind::kColour;
  rec.grey = kind == StreamKind::kGrey;
  rec.raw = kind == StreamKind::kRaw;
  rec.broken = broken;
  if (opt.keepData)
    rec.blocks = PageBlocks(request, pattern, width, height, job.cut, broken, job.look);
  ++pagesQueued;
  if (opt.keepRecord) pages.push_back(std::move(rec));
  inflight = true;
  inflightPage = page;
  inflightBroken = broken;
  QueueInflight(false);
}

// Makes a fresh stream, so the page begins again at its first block. Restarts go to the front,
// ahead of anything queued meanwhile.
void Simulator::State::QueueInflight(bool front) {
  if (!inflight) return;
  Item item;
  item.kind = ItemKind::kPage;
  item.page = inflightPage;
  item.stream.reset(new PageStream(request, job.firstPage + inflightPage - 1, width, height,
                                   job.cut, inflightBroken, job.look));
  // The blocks are made when they are read, the first one too.
  if (front)
    queue.push_front(std::move(item));
  else
    queue.push_back(std::move(item));
  Wake();
}

// Looks ahead with AtEnd, so that Take can finish the page together with its last block instead of
// needing an empty read to learn of the end.
bool Simulator::State::NextBlock(Item& item) {
  if (!item.stream->Next(&item.bytes)) {
    item.bytes.clear();
    item.last = true;
    return false;
  }
  ++item.block;
  item.last = item.stream->AtEnd();
  return true;
}

// Answers one poll: 0xE0 means nothing to read yet, with the jam state as status, and 0x82 means a
// page or the job end is in the queue or its reads are failing.
void Simulator::State::PageData(uint8_t* code, uint8_t* status) {
  *code = 0xE0;
  *status = 0x80;
  if (!jobOpen) return;
  Expire();
  // A cancelled job polls for the place behind its last page, which stands for the job end. A new
  // target starts the poll counts again.
  const uint32_t target = cancelled ? jobPages + 1 : nextPage;
  if (target != pollTarget) {
    pollTarget = target;
    targetPolls = notYetGiven = 0;
  }
  ++targetPolls;
  Trigger(Condition::Trigger::kPageDataReq, target, targetPolls);
  // A poll that reports a jam does not use up a not-yet answer. With notYet 2 and no jam, two
  // polls wait and the third gets the page.
  if (JamState(status)) return;
  // A cancelled job's scanner has stopped: its end is there at once.
  if (!cancelled && notYetGiven < job.notYet) {
    ++notYetGiven;
    return;
  }
  *code = 0x82;
  *status = 0x80;
  // Polling again before the page is read must not queue a second copy.
  if (Queued(ItemKind::kPage) || failReadsLeft > 0) return;
  if (!cancelled && nextPage <= jobPages) {
    QueuePage(nextPage);
    return;
  }
  if (!Queued(ItemKind::kJobEnd)) {
    Item item;
    item.bytes = Message(0x82, 0x83);
    item.kind = ItemKind::kJobEnd;
    Push(std::move(item));
  }
}

void Simulator::State::Retry() {
  if (!jobOpen) return;
  // Must be worked out before DropStream removes the page it looks for.
  const bool inFlight = Queued(ItemKind::kPage) || failReadsLeft > 0;
  DropStream();
  failReadsLeft = 0;
  // A page still under way is repeated, otherwise the last one sent; before any page nextPage
  // stays. The next page poll queues it.
  if (inFlight)
    nextPage = inflightPage;
  else if (lastSent > 0)
    nextPage = lastSent;
}

// The script can force how the job ends; kAuto follows the cancelled flag. Without an open job the
// plain 0x83 is given.
void Simulator::State::EndJob(uint8_t* code, uint8_t* status) {
  *code = 0x83;
  *status = 0x80;
  if (!jobOpen) return;
  sim::JobEnd end = job.jobEnd;
  if (end == JobEnd::kAuto) end = cancelled ? JobEnd::kCancelled : JobEnd::kEnded;
  if (end == JobEnd::kCancelled) *code = 0xC0;
  if (end == JobEnd::kJammed) *code = 0xC1;
  CloseJob();
}

void Simulator::QueueJob(const Job& job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queuedJobs.push_back(job);
}

bool Simulator::JobOpen() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->jobOpen;
}

}  // namespace sim
}  // namespace dvd
