"""EndpointConfig: attributes, types, the failure-mode check and every build-time refusal."""

import inspect

import pytest

from net_support import ALPN
from vorel import _vorel

DEFAULTS = {
    "relay_mode": None, "secret_key": None, "enable_monitoring": False, "enable_hooks": False,
    "hook_timeout_ms": 5000, "hook_failure_mode": "fail_open", "bind_addr": None,
    "clear_ip_transports": False, "clear_relay_transports": False, "portmapper_config": None,
    "proxy_url": None, "proxy_from_env": False, "enable_local_discovery": False, "data_dir": None,
}
KNOBS = [
    "transport_max_concurrent_bidi_streams", "transport_max_concurrent_uni_streams",
    "transport_stream_receive_window", "transport_receive_window", "transport_send_window",
    "transport_max_idle_timeout_ms", "transport_keep_alive_interval_ms", "transport_initial_mtu",
    "transport_datagram_receive_buffer_size", "transport_datagram_send_buffer_size",
    "transport_send_fairness", "transport_enable_segmentation_offload",
]


def test_defaults_and_signature():
    config = _vorel.EndpointConfig([ALPN])
    assert config.alpns == [ALPN]
    for name, value in DEFAULTS.items():
        assert getattr(config, name) == value, name
    for name in KNOBS:
        assert getattr(config, name) is None, name
    params = list(inspect.signature(_vorel.EndpointConfig).parameters)
    assert params[:3] == ["alpns", "relay_mode", "secret_key"] and params[-1] == "data_dir"
    assert len(params) == 27


def test_attributes_are_writable_and_typed_but_not_deletable():
    config = _vorel.EndpointConfig([ALPN])
    config.secret_key = [1] * 32
    assert config.secret_key == bytes([1] * 32)
    config.transport_initial_mtu = 1500
    assert config.transport_initial_mtu == 1500
    config.transport_initial_mtu = None
    assert config.transport_initial_mtu is None
    with pytest.raises(TypeError):
        del config.relay_mode


def test_attribute_docstrings():
    assert _vorel.EndpointConfig.hook_timeout_ms.__doc__ == "Timeout in ms for hook replies (default 5000)"
    assert _vorel.EndpointConfig.transport_datagram_receive_buffer_size.__doc__ == (
        "Incoming QUIC application datagram buffer in bytes. Zero disables incoming datagrams.")
    assert _vorel.EndpointConfig.enable_monitoring.__doc__.startswith(
        "Enable connection monitoring / remote-info tracking")


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"alpns": "abc"}, TypeError),
        ({"alpns": ["abc"]}, TypeError),
        ({"alpns": [ALPN], "relay_mode": 3}, TypeError),
        ({"alpns": [ALPN], "enable_hooks": 1}, TypeError),
        ({"alpns": [ALPN], "hook_timeout_ms": -1}, OverflowError),
        ({"alpns": [ALPN], "transport_initial_mtu": 65536}, OverflowError),
        ({"alpns": [ALPN], "transport_receive_window": 2**64}, OverflowError),
        ({"alpns": [ALPN], "transport_send_fairness": "yes"}, TypeError),
        ({"alpns": [ALPN], "secret_key": [256]}, (OverflowError, ValueError)),
        ({}, TypeError),
    ],
)
def test_construction_checks_types(kwargs, exc):
    with pytest.raises(exc):
        _vorel.EndpointConfig(**kwargs)


@pytest.mark.parametrize("mode", ["open", "fail_open", "fail-open", "closed", "fail_closed",
                                  "fail-closed", "  Fail-Closed ", "FAIL_OPEN"])
def test_failure_mode_forms_are_accepted(mode):
    assert _vorel.EndpointConfig([ALPN], hook_failure_mode=mode).hook_failure_mode == mode


@pytest.mark.parametrize("mode, shown", [("maybe", '"maybe"'), ("", '""'), ('a"b\\', r'"a\"b\\"')])
def test_failure_mode_refusal_quotes_the_text(mode, shown):
    with pytest.raises(ValueError) as err:
        _vorel.EndpointConfig([ALPN], hook_failure_mode=mode)
    assert str(err.value) == f"hook_failure_mode must be 'fail_open' or 'fail_closed', got {shown}"


def test_failure_mode_set_later_is_refused_when_used(run):
    config = _vorel.EndpointConfig([ALPN], relay_mode="disabled")
    config.hook_failure_mode = "maybe"
    async def main():
        with pytest.raises(ValueError, match='got "maybe"$'):
            _vorel.create_endpoint_with_config(config)
    run(main())


def test_create_with_config_needs_a_config():
    with pytest.raises(TypeError, match="config"):
        _vorel.create_endpoint_with_config({"alpns": [ALPN]})


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"relay_mode": "Default"}, "unsupported relay_mode: Default"),
        ({"relay_mode": "custom"}, "custom relay_mode requires at least one relay_url"),
        ({"transport_max_concurrent_bidi_streams": 2**62},
         "transport_max_concurrent_bidi_streams must be less than 2^62"),
        ({"transport_max_concurrent_uni_streams": 2**62},
         "transport_max_concurrent_uni_streams must be less than 2^62"),
        ({"transport_stream_receive_window": 2**62},
         "transport_stream_receive_window must be less than 2^62"),
        ({"transport_receive_window": 2**63}, "transport_receive_window must be less than 2^62"),
        ({"transport_max_idle_timeout_ms": 0}, "transport_max_idle_timeout_ms must be greater than zero"),
        ({"transport_max_idle_timeout_ms": 2**64 - 1},
         "transport_max_idle_timeout_ms is too large for a QUIC idle timeout"),
        ({"transport_keep_alive_interval_ms": 0},
         "transport_keep_alive_interval_ms must be greater than zero"),
        ({"transport_initial_mtu": 1199}, "transport_initial_mtu must be at least 1200"),
        ({"secret_key": bytes(31)}, "secret_key must be exactly 32 bytes"),
        ({"secret_key": b""}, "secret_key must be exactly 32 bytes"),
        ({"bind_addr": "localhost"}, "invalid bind_addr 'localhost': "),
        ({"portmapper_config": "Enabled"}, "unsupported portmapper_config value: Enabled"),
        ({"proxy_url": "not a url"}, "invalid proxy_url 'not a url': "),
    ],
)
def test_build_refusals(run, settings, message):
    settings = {"relay_mode": "disabled", "bind_addr": "127.0.0.1:0", **settings}
    config = _vorel.EndpointConfig([ALPN], **settings)

    async def main():
        with pytest.raises(_vorel.MeshError) as err:
            await _vorel.create_endpoint_with_config(config)
        return str(err.value)

    text = run(main())
    assert text == message if not message.endswith(": ") else text.startswith(message)


@pytest.mark.parametrize(
    "settings",
    [
        {"transport_max_concurrent_bidi_streams": 2**62 - 1},
        {"transport_initial_mtu": 1200},
        {"transport_datagram_receive_buffer_size": 0},
        {"transport_keep_alive_interval_ms": 2**64 - 1, "transport_max_idle_timeout_ms": 60000},
        {"portmapper_config": "disabled", "proxy_url": "http://proxy.example:8080"},
        {"relay_mode": "staging", "hook_failure_mode": "closed"},
        {"transport_send_fairness": False, "transport_enable_segmentation_offload": False,
         "transport_send_window": 1 << 20, "transport_datagram_send_buffer_size": 4096},
    ],
)
def test_accepted_settings_bind(run, settings):
    settings = {"relay_mode": "disabled", "bind_addr": "127.0.0.1:0", **settings}

    async def main():
        client = await _vorel.create_endpoint_with_config(_vorel.EndpointConfig([ALPN], **settings))
        return client.endpoint_id()

    assert len(run(main())) == 64


def test_secret_key_gives_the_identity(run):
    async def main():
        first = await _vorel.create_endpoint(ALPN)
        key = first.export_secret_key()
        config = _vorel.EndpointConfig([ALPN], secret_key=key, relay_mode="disabled",
                                       bind_addr="127.0.0.1:0")
        second = await _vorel.create_endpoint_with_config(config)
        return key, first.endpoint_id(), second.endpoint_id()

    key, first, second = run(main())
    assert len(key) == 32 and first == second
