#!/usr/bin/env python3
"""Scoring throughput: spamtrain -v against bogofilter -B on the same messages
in the same run, in messages per second, with peak memory. Both first train a
dictionary from the same folders (not timed).

    bench/bayes/score_vs_bogofilter.py FOLDER     (FOLDER holds spam/ and ham/)
"""
import os
import sys

sys.dont_write_bytecode = True
import bench_common as bc  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    spam, ham, spam_files, ham_files = bc.message_folders(sys.argv[1])
    n = len(spam_files) + len(ham_files)
    with bc.scratch() as root:
        env = bc.private_env(root)
        dictionary = os.path.join(root, "dict.txt")
        bc.timed([bc.spamtrain_path(), "-c", dictionary, spam, ham], env)
        db = os.path.join(root, "bogo")
        os.mkdir(db)
        bc.timed(["bogofilter", "-d", db, "-s", "-B"] + spam_files, env)
        bc.timed(["bogofilter", "-d", db, "-n", "-B"] + ham_files, env)

        a, ra = bc.timed([bc.spamtrain_path(), "-v", dictionary, spam], env)
        b, rb = bc.timed([bc.spamtrain_path(), "-v", dictionary, ham], env)
        st_time, st_rss = a + b, max(ra, rb)
        c, rc = bc.timed(["bogofilter", "-d", db, "-B"] + spam_files, env)
        d, rd = bc.timed(["bogofilter", "-d", db, "-B"] + ham_files, env)
        bf_time, bf_rss = c + d, max(rc, rd)
    st_rate, bf_rate = n / st_time, n / bf_time
    print("scoring %d messages (%d spam, %d ham)" % (n, len(spam_files), len(ham_files)))
    print("spamtrain -v: %.2f s, %.0f messages/s, peak memory %.1f MB" % (st_time, st_rate, st_rss / 1024))
    print("bogofilter -B: %.2f s, %.0f messages/s, peak memory %.1f MB" % (bf_time, bf_rate, bf_rss / 1024))
    print("ratio spamtrain_score_vs_bogofilter = %.2f (goal >= 1.00)" % (st_rate / bf_rate))


if __name__ == "__main__":
    main()
