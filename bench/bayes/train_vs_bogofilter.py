#!/usr/bin/env python3
"""Training throughput: spamtrain -c against bogofilter -s/-n -B on the same
messages in the same run, in messages per second, with peak memory.

    bench/bayes/train_vs_bogofilter.py FOLDER     (FOLDER holds spam/ and ham/)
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
        st_time, st_rss = bc.timed([bc.spamtrain_path(), "-c", dictionary, spam, ham], env)
        db = os.path.join(root, "bogo")
        os.mkdir(db)
        t1, r1 = bc.timed(["bogofilter", "-d", db, "-s", "-B"] + spam_files, env)
        t2, r2 = bc.timed(["bogofilter", "-d", db, "-n", "-B"] + ham_files, env)
        bf_time, bf_rss = t1 + t2, max(r1, r2)
    st_rate, bf_rate = n / st_time, n / bf_time
    print("training %d messages (%d spam, %d ham)" % (n, len(spam_files), len(ham_files)))
    print("spamtrain -c: %.2f s, %.0f messages/s, peak memory %.1f MB" % (st_time, st_rate, st_rss / 1024))
    print("bogofilter -s/-n -B: %.2f s, %.0f messages/s, peak memory %.1f MB" % (bf_time, bf_rate, bf_rss / 1024))
    print("ratio spamtrain_train_vs_bogofilter = %.2f (goal >= 1.00)" % (st_rate / bf_rate))


if __name__ == "__main__":
    main()
