# NODE_TEST: the command that runs Node.js's test runner (`node --test`) with a bound on a test that
# hangs. Node.js 20 limits each test to 300 s (--test-timeout); Debian 12's Node.js 18 has no such
# option, and there the whole run is limited to an hour instead. Everything else the tests ask of
# the runner (--test-concurrency, --test-reporter) both have.
if [[ $(node --help 2>/dev/null) == *--test-timeout=* ]]; then
    NODE_TEST=(node --test --test-timeout=300000)
else
    NODE_TEST=(timeout --kill-after=10 3600 node --test)
fi
