// A password's text field, hidden unless shown; with onEnter, Enter sends what was typed.
export function PasswordInput({
  id,
  value,
  onChange,
  placeholder,
  disabled,
  shown = false,
  onEnter,
  className,
}: {
  id: string;
  value: string;
  onChange: (text: string) => void;
  placeholder: string;
  disabled: boolean;
  shown?: boolean;
  onEnter?: () => void;
  className: string;
}) {
  return (
    <input
      id={id}
      type={shown ? "text" : "password"}
      autoComplete="off"
      placeholder={placeholder}
      value={value}
      disabled={disabled}
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={(event) => {
        if (onEnter && event.key === "Enter") onEnter();
      }}
      className={className}
    />
  );
}
