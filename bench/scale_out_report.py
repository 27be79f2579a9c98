"""The figures of bench/scale_out, from the files of its run.

  python3 bench/scale_out_report.py <run folder> <killed instance's port> [<CPU cap>] [--bursts-only]

Inputs (all in the run folder): the plans (plan-burst<n>.txt, n being 1-3
or d for the one-instance burst in direct mode, plan-chats.txt:
"<offset ms> <chat> <message ID> <text>"), the stand-in gateway's delivery
logs (deliveries-<run>.log: "<index> <attempt> <start ns> <end ns>
<outcome>"), its log of the service's calls (sends.log: "<ns> <path> <chat>
<text sent>"), nginx's log (nginx-access.log: "<run>.<index>.<attempt>
<time> "<upstreams>" "<their statuses>" <status> <seconds>").

How replies are matched to messages. A reply carries nothing of the
message it answers: its recipient is the chat and its text the command's
acknowledgement. So each chat's messages cycle through three commands with
three different replies ("on <n>": "EVIANDO COMANDO DE ACTIVACION ",
"off <n>": "EVIANDO COMANDO DE DESACTIVACION ",
"on": "Comando invalido o  incompleto"). Counts: per chat and reply text,
as many messages as replies were answered once each; replies short of the
messages are messages never answered, replies beyond them repeats, both
counted against the chat's messages in flight on the killed instance first
(so a message answered twice and another never, of the same chat and
command, count as such, not as two answered once). Order: per chat the
replies, in the order the gateway got them, are aligned with the messages,
in the order they were delivered, by the longest common subsequence of
expected and received texts; the chat kept its order when the alignment
pairs as many messages as were answered, i.e. leaving repeats and misses
aside, every reply came in arrival order (two neighbouring messages
answered the wrong way round pair one fewer). Separately, a chat's dialogues
interleave when a reply is sent before the previous message's dialogue has
ended (its last gateway call, the contact list, "/user/contacts").

A message was in flight on the killed instance, with the webhook holding
each request through its dialogue (DELIVERY=direct), when one of its
delivery attempts went there (nginx's last upstream) and ended without a
2xx reply. In queue mode the webhook answers at once and any instance's
workers run the message, so the instance logs tell instead: each run
prints the message's ID ("3 <ID>" after "Analizando el mensaje"); a message
was in flight on the killed instance when a run of it began there before
the kill (in the log up to the instance's second "Starting Velomar") and it
was run again afterwards. The line says how many messages began a run on
the killed instance in all, and none outside those may run twice.
"""
import collections
import os
import re
import sys

REPLIES = {"on": "Comando invalido o  incompleto"}
ACK_ON = "EVIANDO COMANDO DE ACTIVACION "
ACK_OFF = "EVIANDO COMANDO DE DESACTIVACION "


def expected_reply(text):
    if text in REPLIES:
        return REPLIES[text]
    return ACK_OFF if text.upper().startswith("OFF") else ACK_ON


def read_plan(path):
    plan = []
    with open(path) as f:
        for line in f:
            offset, chat, message_id, text = line.rstrip("\n").split(" ", 3)
            plan.append((chat, message_id, text))
    return plan


def read_attempts(path):
    attempts = collections.defaultdict(list)  # index -> [(attempt, start, end, outcome)]
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                index, attempt, start, end, outcome = line.split()
                attempts[int(index)].append((int(attempt), int(start), int(end), outcome))
    return attempts


def read_calls(path):
    calls = collections.defaultdict(list)  # chat -> [(ns, path, text)]
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 3)
            if len(parts) < 3:
                continue
            calls[parts[2]].append((int(parts[0]), parts[1], parts[3] if len(parts) > 3 else ""))
    for chat in calls:
        calls[chat].sort()
    return calls


NGINX = re.compile(r'^(\S+) (\S+) "([^"]*)" "([^"]*)" (\d+) (\S+)$')


def killed_in_flight(path, run, port):
    """Indices of the run's messages with an attempt that ended on the killed instance without a 2xx."""
    hit = set()
    with open(path) as f:
        for line in f:
            m = NGINX.match(line.strip())
            if not m or not m.group(1).startswith(run + "."):
                continue
            upstream = m.group(3).split(",")[-1].strip()
            if upstream.endswith(":" + port) and not m.group(5).startswith("2"):
                hit.add(int(m.group(1).split(".")[1]))
    return hit


RUN_ID = re.compile(r"^3 +(3EB0C\d+)$")


def runs_by_id(path, first_life_only=False):
    """Message IDs whose run began, counted, from an instance's log."""
    runs = collections.Counter()
    if not os.path.exists(path):
        return runs
    starts = 0
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "Starting Velomar":
                starts += 1
                if first_life_only and starts > 1:
                    break
            m = RUN_ID.match(line)
            if m:
                runs[m.group(1)] += 1
    return runs


def queue_mode(folder):
    path = os.path.join(folder, "velomar1.log")
    with open(path, errors="replace") as f:
        return any(line.startswith("Queued delivery: workers started") for line in f)


def killed_in_flight_queued(folder, plan):
    """Indices of the messages whose run began on the killed instance (2) and
    that ran again; and how many began a run there in all."""
    began_there = runs_by_id(os.path.join(folder, "velomar2.log"), first_life_only=True)
    everywhere = collections.Counter()
    for n in (1, 2, 3):
        everywhere += runs_by_id(os.path.join(folder, f"velomar{n}.log"))
    index = {message_id: i for i, (_, message_id, _) in enumerate(plan)}
    again = {index[m] for m in began_there if m in index and everywhere[m] > 1}
    return again, sum(1 for m in began_there if m in index)


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]


def reply_times(attempts):
    """Milliseconds of the attempts answered 2xx; timeouts; other failures; attempts beyond the first."""
    ok, timeouts, failed, retries = [], 0, 0, 0
    for tries in attempts.values():
        for attempt, start, end, outcome in tries:
            retries += attempt > 0
            if outcome.startswith("2"):
                ok.append((end - start) / 1e6)
            elif outcome == "timeout":
                timeouts += 1
            else:
                failed += 1
    return ok, timeouts, failed, retries


def align(expected, received):
    """Pairs (i, j) of a longest common subsequence of the two lists."""
    n, m = len(expected), len(received)
    best = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n - 1, -1, -1):
        for j in range(m - 1, -1, -1):
            best[i][j] = best[i + 1][j + 1] + 1 if expected[i] == received[j] else max(best[i + 1][j], best[i][j + 1])
    pairs, i, j = [], 0, 0
    while i < n and j < m:
        if expected[i] == received[j]:
            pairs.append((i, j))
            i, j = i + 1, j + 1
        elif best[i + 1][j] >= best[i][j + 1]:
            i += 1
        else:
            j += 1
    return pairs


def interleaves(chat_calls):
    """Whether a text went out while the chat's previous dialogue had not ended."""
    open_dialogue = False
    for _, path, _ in chat_calls:
        if path == "/chat/send/text":
            if open_dialogue:
                return True
            open_dialogue = True
        elif path == "/user/contacts":
            open_dialogue = False
    return False


def line(name, text):
    print(f"{name:<26} {text}")


def burst(folder, n, calls, label):
    """The run's line; its rate (None when not run)."""
    if not os.path.exists(os.path.join(folder, f"plan-burst{n}.txt")):
        return None
    plan = read_plan(os.path.join(folder, f"plan-burst{n}.txt"))
    attempts = read_attempts(os.path.join(folder, f"deliveries-burst{n}.log"))
    if not attempts:
        line(label, "not run")
        return None
    first = min(start for tries in attempts.values() for _, start, _, _ in tries)
    answered = ended = 0
    last = first
    for chat, _, _ in plan:
        texts = [ns for ns, path, _ in calls.get(chat, []) if path == "/chat/send/text"]
        ends = [ns for ns, path, _ in calls.get(chat, []) if path == "/user/contacts"]
        answered += bool(texts)
        ended += bool(ends)
        last = max([last] + texts + ends)
    seconds = (last - first) / 1e9
    ok, timeouts, failed, retries = reply_times(attempts)
    rate = ended / seconds if seconds > 0 else float("nan")
    line(label,
         f"{rate:7.0f} messages/s ({ended} of {len(plan)} dialogues ended, {answered} answered, in {seconds:.1f} s "
         f"from the first delivery; webhook reply p50 {percentile(ok, 0.5):.0f} ms, p99 {percentile(ok, 0.99):.0f} ms; "
         f"{timeouts} timed out, {failed} failed, {retries} delivered again)")
    return rate


def chats(folder, port, calls):
    plan = read_plan(os.path.join(folder, "plan-chats.txt"))
    attempts = read_attempts(os.path.join(folder, "deliveries-chats.log"))
    if not attempts:
        return line("chats", "not run")
    began_on_killed = None
    if queue_mode(folder):
        in_flight, began_on_killed = killed_in_flight_queued(folder, plan)
    else:
        in_flight = killed_in_flight(os.path.join(folder, "nginx-access.log"), "chats", port)
    by_chat = collections.defaultdict(list)
    for index, (chat, _, text) in enumerate(plan):
        by_chat[chat].append(index)
    replies = collections.Counter()  # message index -> replies counted to it
    out_of_order = ordered = interleaved = interleaved_with_kill = ended = 0
    for chat, indices in by_chat.items():
        expected = [expected_reply(plan[i][2]) for i in indices]
        received = [text for _, path, text in calls.get(chat, []) if path == "/chat/send/text"]
        ended += min(len(indices), sum(path == "/user/contacts" for _, path, _ in calls.get(chat, [])))
        answered = 0
        for text in set(expected):
            # The chat's messages with this reply, those in flight on the
            # killed instance first: they take the misses and the repeats.
            same = sorted((i for i in indices if expected_reply(plan[i][2]) == text), key=lambda i: i not in in_flight)
            got = received.count(text)
            answered += min(got, len(same))
            for rank, i in enumerate(same):  # misses: in flight first
                replies[i] = 0 if rank < len(same) - got else 1
            for rank in range(max(0, got - len(same))):  # repeats: in flight first
                replies[same[rank % len(same)]] += 1
        if len(align(expected, received)) == answered:
            ordered += 1
        else:
            out_of_order += 1
        if interleaves(calls.get(chat, [])):
            interleaved += 1
            interleaved_with_kill += any(i in in_flight for i in indices)

    def tally(indices):
        counts = collections.Counter(min(replies[i], 2) for i in indices)
        return counts[1], counts[0], counts[2]

    everyone = range(len(plan))
    settled = [i for i in everyone if i not in in_flight]
    once, never, more = tally(settled)
    k_once, k_never, k_more = tally(sorted(in_flight))
    line("answered exactly once",
         f"{once + k_once} of {len(plan)} messages; not in flight on the killed instance: {once} of {len(settled)} "
         f"once, {never} never, {more} more than once")
    began = "" if began_on_killed is None else f" (run again after the kill, of {began_on_killed} whose run began there)"
    line("in flight on the killed",
         f"{len(in_flight)} messages{began}: {k_once} answered once, {k_never} never, {k_more} more than once; "
         f"{ended} of {len(plan)} dialogues ran to their end (their contact list fetched)")
    line("order per chat",
         f"{ordered} of {len(by_chat)} chats with their replies in arrival order; dialogues interleaved in {interleaved} chats "
         f"({interleaved_with_kill} of them with a message in flight on the killed instance)")
    ok, timeouts, failed, retries = reply_times(attempts)
    line("webhook reply time",
         f"p50 {percentile(ok, 0.5):.0f} ms, p99 {percentile(ok, 0.99):.0f} ms, max {max(ok, default=float('nan')):.0f} ms "
         f"over {len(ok)} answered attempts (target p99 <= 20 ms); {timeouts} timed out, {failed} failed, "
         f"{retries} delivered again")


def main():
    folder, port = sys.argv[1], sys.argv[2]
    cpu = sys.argv[3] if len(sys.argv) > 3 else ""
    capped = f", each instance capped at {cpu} of a core" if cpu else ""
    calls = read_calls(os.path.join(folder, "sends.log"))
    mode = "queue" if queue_mode(folder) else "direct"
    direct = burst(folder, "d", calls, "throughput, 1, direct mode")
    rates = {n: burst(folder, n, calls, f"throughput, {n}, {mode} mode") for n in (1, 2, 3)}
    if direct and rates[1]:
        line("queue mode / direct mode", f"{rates[1] / direct:7.2f} (one instance, same run{capped}; target >= 0.9)")
    if rates[1] and rates[3]:
        line("3 instances / 1", f"{rates[3] / rates[1]:7.2f} ({mode} mode{capped}; target >= 2.5 with cores to spare)")
    if "--bursts-only" not in sys.argv:
        chats(folder, port, calls)


if __name__ == "__main__":
    main()
