vcl 4.1;
# Varnish in front of the update server (nginx with lxu-update.conf, or lxu-server): the update query
# and its signature answered from the cache, the packages and deltas kept for good.
#
# A template: replace @LXU_BACKEND_PORT@ with the port of the server on 127.0.0.1, for example
#   sed 's|@LXU_BACKEND_PORT@|8080|' lxu-cdn.vcl > /tmp/lxu-varnish/lxu-cdn.vcl
#   varnishd -n /tmp/lxu-varnish -a 127.0.0.1:6081 -f /tmp/lxu-varnish/lxu-cdn.vcl -s malloc,32m -F

backend origin {
    .host = "127.0.0.1";
    .port = "@LXU_BACKEND_PORT@";
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # Nothing the update server serves depends on a cookie or on credentials.
    unset req.http.Cookie;
    return (hash);
}

# The cache key of the query: its path and the product, never "timestamp", "sign", "version" or
# "mac", which change with every query and every client. Other paths: the whole URL.
sub vcl_hash {
    if (req.url ~ "^/update(\.sig)?(\?|$)") {
        hash_data(regsub(req.url, "\?.*$", ""));
        if (req.url ~ "[?&]appName=") {
            hash_data(regsub(req.url, "^.*[?&]appName=([^&]*).*$", "\1"));
        }
    } else {
        hash_data(req.url);
    }
    hash_data(req.http.host);
    return (lookup);
}

sub vcl_backend_response {
    if (bereq.url ~ "^/update(\.sig)?(\?|$)") {
        # The origin says "no-cache": kept here a minute, then revalidated with its ETag (the keep
        # time lets Varnish ask conditionally). The updater checks the signature and expiry of
        # every manifest itself.
        if (beresp.status == 200) {
            set beresp.ttl = 60s;
            set beresp.grace = 10s;
            set beresp.keep = 1h;
            unset beresp.http.Cache-Control;
            set beresp.http.Cache-Control = "no-cache";
            return (deliver);
        }
        set beresp.ttl = 0s;
        set beresp.uncacheable = true;
        return (deliver);
    }
}

sub vcl_deliver {
    if (obj.hits > 0) {
        set resp.http.X-Cache = "HIT";
    } else {
        set resp.http.X-Cache = "MISS";
    }
}
